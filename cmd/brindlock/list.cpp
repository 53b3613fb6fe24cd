// The entry list: the vault's logins, filtered by the search field.
//
// The list's logins are taken from the vault, which lower-cased them while
// it built its table, once per change of that table; a change of the search
// text only compares and points at the logins that match, copying none.
// The results of the last few texts are kept, so a letter deleted or a text
// met again swaps its result in at once. Any other text is read either from
// the smallest kept result of a text it holds (when that is a quarter of the
// logins or fewer) or from every login's search text, laid end to end in one
// run (one search over one buffer, not a hundred thousand finds). Either way
// a frame reads at most listScanBytes of text and the rest waits for the
// next frames, the list showing the last result meanwhile: a keystroke costs
// a frame the same however many logins there are. A new table (a save, a
// sync) has its run laid out and its result (every login, for an empty box)
// read on a task aside, since both read every login, while the last result
// stays shown from the earlier listing; a text typed meanwhile is read from
// that run in frames once it comes. Only the first table after an unlock,
// with the box empty, lists every login at once (a pointer each). The rows
// themselves are made on demand by the kit's virtual list, their click
// handles when they are first drawn, and only the rows laid out are asked
// for clicks, so a frame of a hundred thousand logins costs what the
// visible dozen cost.
//
// The scan's substring search is written by hand: glibc's memmem is a
// general search that read the megabytes of a hundred thousand logins at
// 2-3 GB/s, and a text that holds no earlier one reads the whole run;
// comparing a key's first and last bytes sixteen places at a
// time (SSE2, which every x86-64 has) and only then the rest reads 3-4
// times as fast. No Debian package offers it short of a regular-expression
// engine (Hyperscan) that compiles each key before it searches.
#include <string.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>

#include "cmd/brindlock/app.h"

namespace brindlock::shell {

namespace b = quorl::base;

namespace {
// Results of earlier search texts kept for the same listing.
constexpr ptrdiff_t kRecentTexts = 12;
// What a login's row costs of a frame's reading budget where only the row
// is touched (its text's length, or a pointer to it): a cache line.
constexpr size_t kRowBytes = 64;

// The first place of `key` (not empty) in the n bytes at p, or null.
const char* findKey(const char* p, size_t n, std::string_view key) {
  const size_t m = key.size();
  if (m == 1) return static_cast<const char*>(memchr(p, key[0], n));
  size_t i = 0;
#if defined(__SSE2__)
  // Places whose first and last bytes are the key's, sixteen at a time.
  const __m128i first = _mm_set1_epi8(key[0]), last = _mm_set1_epi8(key[m - 1]);
  for (; n >= m - 1 + 16 && i <= n - (m - 1) - 16; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i z = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + m - 1));
    for (unsigned mask = unsigned(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(z, last))));
         mask != 0; mask &= mask - 1) {
      const char* at = p + i + unsigned(__builtin_ctz(mask));
      if (memcmp(at + 1, key.data() + 1, m - 2) == 0) return at;
    }
  }
#endif
  // The rest, fewer than sixteen places past the last whole step.
  return static_cast<const char*>(memmem(p + i, n - i, key.data(), m));
}

// Reads `run` (every login's text followed by 0xFF; `starts` where each
// begins, then the end, as far as it is laid out) from `pos`, in login
// `r`'s text, up to `stop`, the start of a login or the run's end: each
// login whose text holds `key` is added to `found`. Leaves `pos` at `stop`
// and `r` at the login there.
void searchRun(std::string_view run, const std::vector<size_t>& starts, std::string_view key,
               const vault::Vault::ListedRows& listing, size_t& pos, size_t& r, size_t stop,
               std::vector<const vault::EntryView*>& found) {
  const char* base = run.data();
  while (pos < stop) {
    const char* hit = findKey(base + pos, stop - pos, key);
    if (!hit) break;
    const size_t off = size_t(hit - base);
    // The login whose text holds the hit: the hits come in order, most
    // often in the login right after the last.
    while (starts[r + 1] <= off) ++r;
    const size_t end = starts[r + 1] - 1;  // its 0xFF
    if (off + key.size() <= end) {
      found.push_back(&listing[r].e);
      pos = end + 1;
    } else {
      pos = off + 1;  // across two logins' texts: not a match
    }
  }
  pos = stop;
  while (r + 1 < starts.size() && starts[r + 1] <= stop) ++r;
}
}  // namespace

App::ListView::Made::~Made() { vault::Wipe(joined); }

void App::forgetList() {
  shown.clear();
  rowsLaid_.clear();
  // The vault wipes the listing once its last holder lets it go; the run
  // of its texts is ours to wipe, at once (a run still being made aside is
  // wiped as it is dropped there, or when it comes).
  vault::Wipe(listView_.joined);
  listView_ = {};
  ++listTicket_;
}

void App::retireRun() {
  ListView& lv = listView_;
  if (!lv.joined.empty()) {
    // Megabytes for a large vault: wiped and freed aside, not in a frame.
    auto run = std::make_shared<ListView::Made>();
    run->joined = std::move(lv.joined);
    listLane_->Go([run = std::move(run)] {});
  }
  lv.joined = {};
  lv.starts = {};
  lv.sized = lv.total = 0;
}

void App::makeRun(const std::string& key) {
  ListView& lv = listView_;
  lv.making = true;
  listLane_->Go([this, listing = lv.listing, key, ticket = listTicket_, hold = beforeListMade]() mutable {
    if (hold) hold();
    auto m = std::make_shared<ListView::Made>();
    m->ticket = ticket;
    m->key = key;
    size_t total = 0;
    for (const vault::Vault::Listed& l : *listing) total += l.search.size() + 1;
    // Room for the whole run at once: a run that grew would leave copies of
    // the texts behind that nothing wipes.
    m->joined.reserve(total);
    m->starts.reserve(listing->size() + 1);
    m->starts.push_back(0);
    for (const vault::Vault::Listed& l : *listing) {
      m->joined += l.search;
      m->joined += '\xff';
      m->starts.push_back(m->joined.size());
    }
    if (key.empty()) {
      m->found.reserve(listing->size());
      for (const vault::Vault::Listed& l : *listing) m->found.push_back(&l.e);
    } else {
      size_t pos = 0, r = 0;
      searchRun(m->joined, m->starts, key, *listing, pos, r, m->joined.size(), m->found);
    }
    // The list holds the listing while its ticket stands; this task's hold
    // goes here, off the frames, should it be the last.
    listing.reset();
    post([this, m]() mutable {
      ListView& lv = listView_;
      if (m->ticket == listTicket_ && lv.making) {
        lv.made = std::move(*m);
      } else {
        // Made for a listing the list no longer holds: wiped aside.
        listLane_->Go([m = std::move(m)] {});
      }
    });
  });
}

size_t App::joinList(size_t upTo) {
  ListView& lv = listView_;
  const auto& listing = *lv.listing;
  if (lv.starts.empty()) {
    // Room for the whole run at once (sized by the frames before): a run
    // that grew would leave copies of the texts behind that nothing wipes.
    lv.joined.reserve(lv.total);
    lv.starts.reserve(listing.size() + 1);
    lv.starts.push_back(0);
  }
  const size_t from = lv.joined.size();
  for (size_t r = lv.starts.size() - 1; r < listing.size() && lv.joined.size() < upTo; ++r) {
    lv.joined += listing[r].search;
    lv.joined += '\xff';
    lv.starts.push_back(lv.joined.size());
    ++listRowsVisited;
  }
  return lv.joined.size() - from;
}

bool App::scanStep(size_t budget) {
  ListView& lv = listView_;
  ListView::Scan& sc = lv.scan;
  const auto& listing = *lv.listing;
  if (!sc.run) {
    // Narrowing an earlier result, which stays where it is kept while
    // this reads it (a text met again only swaps results once this ends).
    const std::vector<const vault::EntryView*>* from = &shown;
    if (sc.from != lv.key) {
      auto it = std::find_if(lv.recent.begin(), lv.recent.end(), [&](const auto& k) { return k.first == sc.from; });
      from = &it->second;
    }
    // Each text is read from the run where it is laid out (in order, not
    // from its own string somewhere on the heap).
    const bool whole = lv.starts.size() == listing.size() + 1;
    size_t read = 0;
    for (; sc.pos < from->size() && read < budget; ++sc.pos, ++listRowsVisited) {
      const size_t r = lv.at((*from)[sc.pos]);
      const std::string_view text = whole ? std::string_view(lv.joined).substr(lv.starts[r], lv.starts[r + 1] - 1 - lv.starts[r])
                                          : listing[r].search;
      if (text.find(sc.key) != std::string_view::npos) sc.found.push_back((*from)[sc.pos]);
      // A login's text is read from elsewhere in the run: the jump counts.
      read += text.size() + 64;
    }
    return sc.pos == from->size();
  }
  if (sc.key.empty()) {
    // Every login, in order: no text to read, a pointer each to write.
    for (size_t n = std::max<size_t>(budget / sizeof(void*), 1); sc.r < listing.size() && n > 0;
         ++sc.r, --n, ++listRowsVisited)
      sc.found.push_back(&listing[sc.r].e);
    return sc.r == listing.size();
  }
  if (lv.sized < listing.size()) {
    // The run's size, before it is laid out: a login's row read for it.
    for (size_t n = std::max<size_t>(budget / kRowBytes, 1); lv.sized < listing.size() && n > 0;
         ++lv.sized, --n, ++listRowsVisited)
      lv.total += listing[lv.sized].search.size() + 1;
    if (lv.sized < listing.size()) return false;
    budget = std::max<size_t>(budget / 2, 1);
  }
  // The run is laid out as far as it is read, the copy counted in; read
  // up to the end of the login where `budget` runs out (a hit that would
  // run past its 0xFF spans two logins and is no match).
  budget -= std::min(budget / 2, joinList(sc.pos + budget));
  const size_t size = lv.joined.size();
  const bool whole = lv.starts.size() == listing.size() + 1;
  const size_t stop = sc.pos + budget >= size
                          ? size
                          : *std::upper_bound(lv.starts.begin() + ptrdiff_t(sc.r), lv.starts.end(), sc.pos + budget);
  const size_t r0 = sc.r;
  searchRun(lv.joined, lv.starts, sc.key, listing, sc.pos, sc.r, stop, sc.found);
  listRowsVisited += sc.r - r0;
  return whole && stop == size;
}

size_t App::ListView::at(const vault::EntryView* e) const {
  // Every shown login is the `e` of one element of the listing's array.
  const auto* first = reinterpret_cast<const char*>(&listing->front().e);
  return size_t(reinterpret_cast<const char*>(e) - first) / sizeof(vault::Vault::Listed);
}

bool App::filterList(const std::string& query) {
  const uint64_t gen = v->Generation();
  ListView& lv = listView_;
  if (!lv.valid || lv.v.lock() != v) {
    // The first table since the unlock (which empties the search box):
    // every login, a pointer each, at once; there is no earlier result to
    // show instead.
    forgetList();
    lv.listing = v->Listing();
    lv.v = v;
    lv.gen = gen;
    lv.valid = true;
    lv.key = vault::SearchQuery(query);
    if (lv.key.empty()) {
      lv.query = query;
      shown.reserve(lv.listing->size());
      for (const vault::Vault::Listed& l : *lv.listing) shown.push_back(&l.e);
      listRowsVisited += shown.size();
      return false;
    }
    lv.retable = true;
  } else if (lv.gen != gen) {
    // A new table (a save, a sync): its result is read over the frames
    // as any search is, the last result shown meanwhile from the listing
    // it points into, which is held until then. The vault made the new
    // listing when it changed the table.
    if (!lv.retable) {
      lv.shownIn = std::move(lv.listing);
      lv.retable = true;
    } else {
      v->LetGo(std::move(lv.listing));  // a table between, never shown
    }
    retireRun();
    lv.recent.clear();
    lv.scan = {};
    lv.listing = v->Listing();
    lv.gen = gen;
    lv.making = false;
    lv.made.reset();
    ++listTicket_;
  }
  std::string key = vault::SearchQuery(query);
  if (lv.retable) {
    if (lv.starts.size() != lv.listing->size() + 1 &&
        (lv.making || lv.made || lv.listing->size() > listScanBytes / kRowBytes)) {
      // The run is made aside with the result for the text of the time (a
      // listing whose rows alone would take more than a frame's reading;
      // a smaller one is read in frames, as any search is); a text typed
      // since is read from it in frames.
      if (!lv.made) {
        // No frame is asked for meanwhile: the task's outcome wakes the
        // window when it comes.
        if (!lv.making) makeRun(key);
        return false;
      }
      ListView::Made m = std::move(*lv.made);
      lv.made.reset();
      lv.making = false;
      lv.joined = std::move(m.joined);
      lv.starts = std::move(m.starts);
      lv.sized = lv.listing->size();
      lv.total = lv.joined.size();
      if (m.key == key) {
        lv.scan = {};
        lv.scan.active = true;
        lv.scan.key = key;
        lv.scan.found = std::move(m.found);
        lv.scan.pos = lv.joined.size();
        lv.scan.r = lv.listing->size();
        lv.scan.run = true;
      }
    }
    ListView::Scan& sc = lv.scan;
    if (!sc.active || sc.key != key) {
      sc = {};
      sc.active = sc.run = true;
      sc.key = key;
    }
    if (!scanStep(listScanBytes)) return true;
    shown = std::move(sc.found);
    lv.key = std::move(key);
    lv.query = query;
    sc = {};
    lv.retable = false;
    // The earlier table's texts may have no other holder: wiped on the
    // vault's own thread, not in this frame.
    v->LetGo(std::move(lv.shownIn));
    lv.shownIn = {};
    return false;
  }
  if (lv.query == query) {
    lv.scan = {};
    return false;
  }
  if (key == lv.key) {
    // Only case or spaces changed: the same result.
    lv.query = query;
    lv.scan = {};
    return false;
  }
  ListView::Scan& sc = lv.scan;
  if (!sc.active || sc.key != key) {
    sc = {};
    auto it = std::find_if(lv.recent.begin(), lv.recent.end(), [&](const auto& r) { return r.first == key; });
    if (it != lv.recent.end()) {
      // Met a moment ago: its result stands, and the one shown is kept
      // in its place.
      std::swap(shown, it->second);
      std::swap(lv.key, it->first);
      std::rotate(lv.recent.begin(), it, it + 1);
      lv.query = query;
      return false;
    }
    // Narrowed from the smallest kept result of a text this one holds
    // (what it matches is among those), when that is a quarter of the
    // listing or fewer; past that, reading the whole run in order is
    // quicker than each of those logins' texts where they lie.
    size_t fewest = lv.listing->size() / 4 + 1;
    auto consider = [&](const std::string& k, size_t n) {
      if (n < fewest && key.find(k) != std::string::npos) {
        fewest = n;
        sc.from = k;
        sc.run = false;
      }
    };
    sc.run = true;
    consider(lv.key, shown.size());
    for (const auto& r : lv.recent) consider(r.first, r.second.size());
    sc.active = true;
    sc.key = key;
  }
  if (!scanStep(listScanBytes)) return true;
  // Done: shown, and the result it replaces kept for a text met again.
  lv.recent.emplace_front(std::move(lv.key), std::move(shown));
  shown = std::move(sc.found);
  lv.key = std::move(key);
  lv.query = query;
  sc = {};
  // A few results, together at most four listings' worth of pointers.
  size_t held = 0, most = 4 * std::max<size_t>(lv.listing->size(), 1);
  for (auto it = lv.recent.begin(); it != lv.recent.end(); ++it) {
    held += it->second.size();
    if (held > most || it - lv.recent.begin() >= kRecentTexts) {
      lv.recent.erase(it, lv.recent.end());
      break;
    }
  }
  return false;
}

kit::Rows App::listRows(kit::Frame& f) {
  if (lockBtn.Clicks() > 0) {
    lock();
    return lockedRows(f);
  }
  if (devicesBtn.Clicks() > 0) {
    err.clear();
    screen = scrDevices;
  }
  if (newBtn.Clicks() > 0) open(vault::Entry{});
  // Typing only changes the text; Enter does nothing here.
  (void)search.Events();

  if (v) {
    if (filterList(search.Text())) f.Redraw();
  } else {
    forgetList();
  }
  // The count belongs to the result shown (an earlier table's while a new
  // one's is read).
  const auto& listed = listView_.retable && listView_.shownIn ? listView_.shownIn : listView_.listing;
  const size_t all = listed ? listed->size() : 0;

  // Only a row the last frame laid out can hold a click (the kit records
  // clicks while it lays a row out, and drops one its screen did not take
  // in the next frame). Each of them is asked, so none lingers for a later
  // frame; the first clicked row opens.
  std::sort(rowsLaid_.begin(), rowsLaid_.end());
  rowsLaid_.erase(std::unique(rowsLaid_.begin(), rowsLaid_.end()), rowsLaid_.end());
  std::optional<size_t> clicked;
  for (size_t i : rowsLaid_)
    if (auto it = rows.find(i); i < shown.size() && it != rows.end() && it->second.Clicks() > 0 && !clicked)
      clicked = i;
  rowsLaid_.clear();
  if (clicked) open(shown[*clicked]->Copy());

  cur.bar = kit::Bar{.back = nullptr,
                     .title = "Brindlock",
                     .version = true,
                     .actions = {kit::IconButton(devicesBtn, kit::icDevices, "Devices", kit::ink),
                                 kit::IconButton(lockBtn, kit::icLock, "Lock", kit::ink)}};
  cur.fab = kit::Fab(newBtn, kit::icAdd);

  kit::Rows out{
      kit::Box(search, "Search logins", kit::icSearch),
      kit::Inset(kit::Weighted(12, kit::Weight::Normal, syncLine(), kit::muted), 2, 0, 0, 4),
      kit::Gap(4),
  };
  if (all > 0 && !shown.empty()) {
    out.push_back(kit::Section(b::Sprintf("%d logins", all), shown.size(), [this](size_t i) {
      rowsLaid_.push_back(i);
      const vault::EntryView& e = *shown[i];
      return kit::ListRow(&rows[i], kit::Avatar(e.Title), std::string(e.Title), subtitle(e), kit::Chevron());
    }));
  } else if (all > 0) {
    out.push_back(kit::Gap(40));
    out.push_back(kit::Empty(kit::icSearch, "Nothing matches", "Try part of a title, a username or a site."));
  } else {
    out.push_back(kit::Gap(40));
    out.push_back(kit::Empty(kit::icKey, "No logins yet", "Tap + to add your first."));
  }
  if (int skipped = v ? v->Skipped() : 0; skipped > 0) {
    out.push_back(kit::Gap(8));
    out.push_back(kit::Note(b::Sprintf("%d item(s) still arriving from a paired device.", skipped), kit::muted));
  }
  return out;
}

}  // namespace brindlock::shell
