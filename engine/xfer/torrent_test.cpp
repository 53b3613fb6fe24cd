// A real BitTorrent v2 client against our seeder: libtorrent (Debian's
// python3-libtorrent, driven by a small script of ours) downloads a blob
// with message stream encryption forced, from the .torrent we write for it,
// and the bytes it saves are the blob's.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "engine/xfer/xfer_test_util.h"

extern char** environ;

namespace quorl::xfer::testing {
namespace {

namespace fs = std::filesystem;
using sync::testing::TempDir;

constexpr const char* kPython = "/usr/bin/python3";

// Downloads argv[1] (a .torrent) into argv[2] from the one peer
// 127.0.0.1:argv[3], refusing anything but RC4-encrypted connections.
// Prints "done" and whether a peer connection was RC4-encrypted.
constexpr std::string_view kScript = R"PY(
import sys, time
import libtorrent as lt

torrent, save, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
s = lt.session({
    'listen_interfaces': '127.0.0.1:0',
    'enable_dht': False, 'enable_lsd': False, 'enable_upnp': False, 'enable_natpmp': False,
    'enable_outgoing_utp': False, 'enable_incoming_utp': False,
    'out_enc_policy': int(lt.enc_policy.forced), 'in_enc_policy': int(lt.enc_policy.forced),
    'allowed_enc_level': int(lt.enc_level.rc4), 'prefer_rc4': True,
})
h = s.add_torrent({'ti': lt.torrent_info(torrent), 'save_path': save})
rc4 = False
deadline = time.time() + 20
last_connect = 0
while time.time() < deadline:
    st = h.status()
    if st.is_seeding:
        break
    peers = h.get_peer_info()
    for p in peers:
        if p.flags & lt.peer_info.rc4_encrypted:
            rc4 = True
    if not peers and time.time() - last_connect > 1:
        h.connect_peer(('127.0.0.1', port))
        last_connect = time.time()
    time.sleep(0.05)
st = h.status()
print('done' if st.is_seeding else 'unfinished %.3f %s pieces %s' % (st.progress, st.state, st.pieces))
print('rc4' if rc4 else 'no-rc4')
)PY";

bool libtorrentImports() {
  return fs::exists(kPython) &&
         std::system((std::string(kPython) + " -c 'import libtorrent' >/dev/null 2>&1").c_str()) == 0;
}

// Runs the script and returns its standard output.
std::string runClient(const std::string& dir, const std::string& torrent, const std::string& save, int port) {
  const std::string script = dir + "/fetch.py", out = dir + "/out.txt";
  std::ofstream(script) << kScript;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> argv{kPython, script, torrent, save, std::to_string(port)};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int e = posix_spawn(&pid, kPython, &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (e != 0) return "spawn failed";
  int status = 0;
  ::waitpid(pid, &status, 0);
  auto text = b::ReadFile(out);
  return text ? *text : "no output";
}

TEST(TorrentInterop, LibtorrentDownloadsABlobFromOurSeederOverForcedEncryption) {
  if (!libtorrentImports()) GTEST_SKIP() << "python3-libtorrent is not installed (scripts/install-deps.sh)";

  Seeder seeder("lt-seeder");
  // Three pieces, the last one half full and ending inside a 16 KiB block:
  // libtorrent asks for that whole block, and the seeder pads it with zeros.
  const std::string src = RandomFile(TempDir("src"), "vault.bin", (5 << 20) / 2 + 777);
  const std::string hash = seeder.st.R->AddFile(src, {}, {}).value();
  const repo::FileRec rec = seeder.st.R->FileRecord(hash).value();
  ASSERT_GT(rec.Length, rec.PieceLength);
  const b::Bytes root = mustHex(hash);
  auto ih = InfohashV2(rec.Name, rec.Length, rec.PieceLength, root).value();
  sync::InfoHash ih20{};
  std::copy(ih.begin(), ih.begin() + 20, ih20.begin());
  // An encrypting client names its torrent only through the MSE key, so the
  // responder must know the blob's info hash beforehand.
  seeder.srv.SeedInfohashes = [ih20] { return std::vector<sync::InfoHash>{ih20}; };

  const std::string dir = TempDir("lt");
  const std::string torrent = dir + "/vault.torrent";
  auto enc = TorrentFile(rec.Name, rec.Length, rec.PieceLength, root, seeder.st.R->PieceLayer(hash).value(), {});
  ASSERT_TRUE(enc) << enc.error().Message();
  std::ofstream(torrent, std::ios::binary) << *enc;
  const std::string save = dir + "/save";
  fs::create_directories(save);

  const std::string out = runClient(dir, torrent, save, seeder.Port());
  EXPECT_EQ(out, "done\nrc4\n") << seeder.log.All();
  auto got = b::ReadFile(save + "/" + rec.Name);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(*got == b::ReadFile(src).value()) << "the downloaded bytes differ from the blob";
  seeder.Idle();
  EXPECT_NE(seeder.log.All().find("encrypted (MSE) connection from"), std::string::npos) << seeder.log.All();
}

}  // namespace
}  // namespace quorl::xfer::testing
