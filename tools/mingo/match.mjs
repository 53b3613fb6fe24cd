// Reads {"docs": [...], "filters": [...]} (JSON, from the file named by the
// first argument) and writes, for each filter, the sorted _id list of the
// documents MongoDB's query rules select, as one JSON array: the
// independent rules the document store's filter differential compares its
// answers with. A filter mingo refuses gives {"error": text} in its place.
// MongoDB has no top-level $not; the store's {"$not": f} is {"$nor": [f]}.
import { readFileSync } from 'node:fs';
import { Query } from 'mingo';

function asMongo(f) {
  if (Array.isArray(f)) return f.map(asMongo);
  if (f === null || typeof f !== 'object') return f;
  const out = {};
  for (const [k, v] of Object.entries(f)) {
    if (k === '$not' && v && typeof v === 'object' && !Array.isArray(v)) {
      out.$nor = [...(out.$nor || []), asMongo(v)];
    } else if (k === '$and' || k === '$or' || k === '$nor') {
      out[k] = v.map(asMongo);
    } else {
      out[k] = v;
    }
  }
  return out;
}

const input = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const answers = input.filters.map((f) => {
  try {
    const q = new Query(asMongo(f));
    return input.docs.filter((d) => q.test(d)).map((d) => d._id).sort();
  } catch (e) {
    return { error: String(e.message || e) };
  }
});
process.stdout.write(JSON.stringify(answers) + '\n');
