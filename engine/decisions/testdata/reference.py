"""Decision-head training written out plainly in Python, whose floats are
IEEE-754 doubles rounded operation by operation: an independent reading of
the arithmetic that the C++ fit must match bit for bit.

Input (argv[1]): JSON {"labels": [...], "steps": n, "lr": x, "decays": [...],
"examples": [{"id", "label", "vector": [numbers]}]}; the numbers read back
to the same doubles.
Output: JSON {"w": [[hex]], "b": [hex], "t": hex, "decay": hex, "digest": text}.
"""
import hashlib
import json
import math
import struct
import sys

LN2HI = 0.6931471803691238
LN2LO = 1.9082149292705877e-10


def pexp(x):
    if math.isnan(x) or x == math.inf:
        return x
    if x == -math.inf:
        return 0.0
    if x > 709.782712893384:
        return math.inf
    if x < -745.1332191019411:
        return 0.0
    if -2.0 ** -28 < x < 2.0 ** -28:
        return 1 + x
    k = 0
    if x < 0:
        k = int(1.4426950408889634 * x - 0.5)
    elif x > 0:
        k = int(1.4426950408889634 * x + 0.5)
    hi = x - k * LN2HI
    lo = k * LN2LO
    r = hi - lo
    t = r * r
    c = r - t * (0.16666666666666666 + t * (-0.0027777777777015593 + t * (
        6.613756321437934e-05 + t * (-1.6533902205465252e-06 + t * 4.1381367970572385e-08))))
    y = 1 - ((lo - (r * c) / (2 - c)) - hi)
    return math.ldexp(y, k)


def plog(x):
    if math.isnan(x) or x == math.inf:
        return x
    if x < 0:
        return math.nan
    if x == 0:
        return -math.inf
    f1, ki = math.frexp(x)
    if f1 < 0.7071067811865476:
        f1 *= 2
        ki -= 1
    f = f1 - 1
    k = float(ki)
    s = f / (2 + f)
    s2 = s * s
    s4 = s2 * s2
    t1 = s2 * (0.6666666666666735 + s4 * (0.2857142874366239 + s4 * (0.1818357216161805 + s4 * 0.14798198605116586)))
    t2 = s4 * (0.3999999999940942 + s4 * (0.22222198432149784 + s4 * 0.15313837699209373))
    R = t1 + t2
    hfsq = 0.5 * f * f
    return k * LN2HI - ((hfsq - (s * (hfsq + R) + k * LN2LO)) - f)


def softmax(z):
    best = 0
    for c in range(1, len(z)):
        if z[c] > z[best]:
            best = c
    p = []
    total = 0.0
    for c in range(len(z)):
        p.append(pexp(z[c] - z[best]))
        total += p[c]
    return best, [v / total for v in p]


def dot(a, b):
    s = 0.0
    for i in range(len(a)):
        s += a[i] * b[i]
    return s


def bucket(ident):
    return int.from_bytes(hashlib.sha256(ident.encode()).digest()[:8], "big") % 5


def logistic(x, y, k, steps, lr, wd):
    n, dims = len(x), len(x[0])
    w = [[0.0] * dims for _ in range(k)]
    b = [0.0] * k
    mw = [[0.0] * dims for _ in range(k)]
    vw = [[0.0] * dims for _ in range(k)]
    mb, vb = [0.0] * k, [0.0] * k
    b1t = b2t = 1.0
    chunks = (n + 255) // 256
    for _ in range(steps):
        parts = []
        for c in range(chunks):
            pw = [[0.0] * dims for _ in range(k)]
            pb = [0.0] * k
            for i in range(256 * c, min(256 * c + 256, n)):
                z = [dot(w[r], x[i]) + b[r] for r in range(k)]
                _, p = softmax(z)
                p[y[i]] -= 1
                for j in range(k):
                    for d in range(dims):
                        pw[j][d] += x[i][d] * p[j]
                    pb[j] += p[j]
            parts.append((pw, pb))
        gw = [[0.0] * dims for _ in range(k)]
        gb = [0.0] * k
        b2t *= 0.999
        b1t *= 0.9
        for pw, pb in parts:
            for r in range(k):
                for d in range(dims):
                    gw[r][d] += pw[r][d]
                gb[r] += pb[r]
        for r in range(k):
            for d in range(dims):
                g = gw[r][d] / n + w[r][d] * wd
                mw[r][d] = 0.1 * g + 0.9 * mw[r][d]
                vw[r][d] = g * (0.001 * g) + 0.999 * vw[r][d]
                w[r][d] -= (mw[r][d] / (1 - b1t)) * lr / (math.sqrt(vw[r][d] / (1 - b2t)) + 1e-8)
            g = gb[r] / n
            mb[r] = 0.1 * g + 0.9 * mb[r]
            vb[r] = g * (0.001 * g) + 0.999 * vb[r]
            b[r] -= (mb[r] / (1 - b1t)) * lr / (math.sqrt(vb[r] / (1 - b2t)) + 1e-8)
    return w, b


def fit_temperature(w, b, x, y):
    logits = [[(dot(w[c], v) + b[c]) / 1.0 for c in range(len(w))] for v in x]

    def objective(lt):
        t = pexp(lt)
        loss = 0.0
        for i, z in enumerate(logits):
            _, p = softmax([v / t for v in z])
            loss += -plog(p[y[i]] + 1e-12)
        return loss / len(x)

    lo, hi, g = -8.0, 4.0, 0.6180339887498949
    x1, x2 = hi - g * (hi - lo), lo + g * (hi - lo)
    for _ in range(60):
        if objective(x1) < objective(x2):
            hi = x2
        else:
            lo = x1
        x1, x2 = hi - g * (hi - lo), lo + g * (hi - lo)
    return pexp((lo + hi) * 0.5)


def main():
    spec = json.load(open(sys.argv[1]))
    labels = spec["labels"]
    index = {l: i for i, l in enumerate(labels)}
    examples = sorted(spec["examples"], key=lambda e: e["id"].encode())
    for e in examples:
        e["v"] = [float(v) for v in e["vector"]]
    train = [e for e in examples if bucket(e["id"]) >= 2]
    cal = [e for e in examples if bucket(e["id"]) == 1]

    h = hashlib.sha256()
    for share in (train, cal):
        for e in share:
            h.update(e["id"].encode() + b"\0" + e["label"].encode() + b"\0")
            h.update(b"".join(struct.pack("<d", v) for v in e["v"]))
        h.update(b"\1")

    x, y = [e["v"] for e in train], [index[e["label"]] for e in train]
    cx, cy = [e["v"] for e in cal], [index[e["label"]] for e in cal]
    decays = spec["decays"] if len(cal) >= 30 else spec["decays"][:1]
    kept, best = None, -1
    for wd in decays:
        w, b = logistic(x, y, len(labels), spec["steps"], spec["lr"], wd)
        right = sum(1 for v, t in zip(cx, cy) if softmax([(dot(w[c], v) + b[c]) / 1.0 for c in range(len(w))])[0] == t)
        if right > best:
            best, kept = right, (w, b, wd)
    w, b, wd = kept
    t = fit_temperature(w, b, cx, cy) if len(cal) >= 30 else 1.0
    json.dump({"w": [[v.hex() for v in row] for row in w], "b": [v.hex() for v in b], "t": t.hex(),
               "decay": wd.hex(), "digest": h.hexdigest()[:32]}, sys.stdout)


main()
