// The entry list: the vault's logins, filtered by the search field.
//
// The list's logins are taken from the vault, which lower-cased them while
// it built its table, once per change of that table; a change of the search
// text only compares and points at the logins that match, copying none, and
// a text that holds the last one narrows what is shown in place. The rows
// themselves are made on demand by the kit's virtual list, so ten thousand
// logins cost a frame what the visible dozen cost.
#include "cmd/brindlock/app.h"

namespace brindlock::shell {

namespace b = quorl::base;

void App::forgetList() {
  shown.clear();
  // The vault wipes the listing once its last holder lets it go.
  listView_ = {};
}

size_t App::ListView::at(const vault::Entry* e) const {
  // Every shown login is the `e` of one element of the listing's array.
  const auto* first = reinterpret_cast<const char*>(&listing->front().e);
  return size_t(reinterpret_cast<const char*>(e) - first) / sizeof(vault::Vault::Listed);
}

void App::filterList(const std::string& query) {
  const uint64_t gen = v->Generation();
  ListView& lv = listView_;
  const bool sameTable = lv.valid && lv.v.lock() == v && lv.gen == gen;
  if (sameTable && lv.query == query) return;
  std::string key = vault::SearchQuery(query);
  if (sameTable && key == lv.key) {
    lv.query = query;
    return;
  }
  if (sameTable && key.find(lv.key) != std::string::npos) {
    // The new text holds the old: what it matches is among what is shown.
    std::erase_if(shown, [&](const vault::Entry* e) {
      return (*lv.listing)[lv.at(e)].search.find(key) == std::string::npos;
    });
  } else {
    if (!sameTable) {
      forgetList();
      // The vault made the rows and their search texts when it built the
      // table, and shares them.
      lv.listing = v->Listing();
    }
    shown.clear();
    for (const vault::Vault::Listed& l : *lv.listing)
      if (key.empty() || l.search.find(key) != std::string::npos) shown.push_back(&l.e);
  }
  lv.v = v;
  lv.gen = gen;
  lv.query = query;
  lv.key = std::move(key);
  lv.valid = true;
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
    filterList(search.Text());
  } else {
    forgetList();
  }
  const size_t all = listView_.listing ? listView_.listing->size() : 0;

  while (rows.size() < shown.size()) rows.emplace_back();
  // Every row's clicks are taken, so none lingers for a later frame; the
  // first clicked row opens.
  std::optional<size_t> clicked;
  for (size_t i = 0; i < shown.size(); ++i)
    if (rows[i].Clicks() > 0 && !clicked) clicked = i;
  if (clicked) open(*shown[*clicked]);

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
      const vault::Entry& e = *shown[i];
      return kit::ListRow(&rows[i], kit::Avatar(e.Title), e.Title, subtitle(e), kit::Chevron());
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
