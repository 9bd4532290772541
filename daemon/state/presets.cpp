#include "state/presets.h"

#include <memory>

namespace qm::state {

namespace {

constexpr const char* kNoStore = "state: presets need a store; this daemon is running without one";

}  // namespace

store::Store* Presets::db() const { return station_.Read().Settings().Store; }

std::vector<store::Preset> Presets::List() const {
  store::Store* s = db();
  if (s == nullptr) return {};
  auto list = s->ListPresets();
  if (!list) {
    log_.Warn("could not list presets", "err", list.error());
    return {};
  }
  return std::move(*list);
}

void Presets::publishList() const {
  Event e;
  e.Kind = EventKind::Presets;
  e.Presets = std::make_shared<const std::vector<store::Preset>>(List());
  publisher_.Publish(e);
}

Status Presets::Add(std::string_view name) {
  store::Store* s = db();
  if (s == nullptr) return Fail(kNoStore);
  if (name.empty()) return Fail("state: a preset needs a name");
  if (name.size() > kPresetNameMax) return Fail("state: preset name is too long");
  store::Preset p;
  {
    auto r = station_.Read();
    const State& st = r.Snap();
    if (st.FreqHz == 0) return Fail("state: no frequency read from the radio yet");
    p.Name = std::string(name);
    p.Hz = st.FreqHz;
    p.Mode = st.Mode == "unknown" ? "" : st.Mode;
    p.Filter = st.Filter;
  }
  auto added = s->AddPreset(std::move(p));
  if (!added) return Fail(added.error());
  publishList();
  return Ok();
}

Status Presets::Delete(int64_t id) {
  store::Store* s = db();
  if (s == nullptr) return Fail(kNoStore);
  QM_RETURN_IF_ERROR(s->DeletePreset(id));
  publishList();
  return Ok();
}

Status Presets::Recall(int64_t id) {
  store::Store* s = db();
  if (s == nullptr) return Fail(kNoStore);
  auto p = s->GetPreset(id);
  if (!p) return Fail(p.error());
  const bool noMode = p->Mode.empty() || p->Mode == "unknown";
  QM_RETURN_IF_ERROR(rig_control_.Tune(p->Hz, noMode));
  if (noMode) return Ok();
  return rig_control_.SetMode(p->Mode, p->Filter);
}

}  // namespace qm::state
