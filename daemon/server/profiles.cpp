#include "server/profiles.h"

#include "base/json.h"
#include "server/server.h"

namespace qm::server {
namespace {

constexpr std::string_view kProfilesKey = "radio.profiles";

}  // namespace

Result<Profiles> ReadProfiles(store::Store& st, bool strict) {
  Profiles out;
  auto stored = st.GetSetting(kProfilesKey, "");
  if (!stored) {
    if (strict) return Fail(stored.error());
    return out;
  }
  if (stored->empty()) return out;
  auto unreadable = [](std::string why) {
    return Fail(Errorf("store: stored radio profiles are unreadable: {}", why));
  };
  auto doc = json::ParseOrdered(*stored);
  if (!doc || !doc->is_object()) {
    if (strict) return unreadable(doc ? "not a JSON object" : doc.error().message());
    return out;
  }
  for (const auto& [name, value] : doc->items()) {
    store::RadioConfig rc = store::DefaultConfig();
    if (auto st = store::FromJson(json::Json(value), rc); !st) {
      if (strict) return unreadable(st.error().message());
      break;
    }
    out.emplace(name, std::move(rc));
  }
  return out;
}

Status WriteProfiles(store::Store& st, const Profiles& profiles) {
  json::OrderedJson doc = json::OrderedJson::object();
  for (const auto& [name, rc] : profiles) doc[name] = rc;
  return st.SetSetting(kProfilesKey, json::Dump(doc));
}

std::map<std::string, store::RadioConfig> Server::loadProfiles() const {
  if (store_ == nullptr) return {};
  return ReadProfiles(*store_, false).value_or(Profiles{});
}

Status Server::saveProfiles(const std::map<std::string, store::RadioConfig>& profiles) const {
  if (store_ == nullptr) return Fail("no settings database");
  return WriteProfiles(*store_, profiles);
}

}  // namespace qm::server
