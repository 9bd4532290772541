/*
 * Adapts a radio session to the live channel's FT8Commands interface. Each command is forwarded
 * unchanged to the state::Session method of the same name, and any Status comes back as is. The
 * adapter keeps only a raw, non-owning pointer, so the session must outlive every copy of the
 * returned shared pointer.
 */
#include "server/ft8commands.h"

namespace qm::server {

namespace {

class SessionCommands final : public FT8Commands {
 public:
  explicit SessionCommands(state::Session* s) : s_(s) {}
  void SetFT8Monitor(bool on, std::string_view protocol) override {
    s_->SetFT8Monitor(on, protocol);
  }
  Status StartFT8CQ(std::string_view slot, std::string_view modifier) override {
    return s_->StartFT8CQ(slot, modifier);
  }
  Status SendFT8Free(std::string_view text, std::string_view slot) override {
    return s_->SendFT8Free(text, slot);
  }
  Status EngageFT8(std::string_view text, int64_t parity, int64_t snr, double audio_hz,
                   bool force) override {
    return s_->EngageFT8(text, parity, snr, audio_hz, force);
  }
  void HaltFT8() override { s_->HaltFT8(); }
  void ClearFT8Decodes() override { s_->ClearFT8Decodes(); }
  void SetFT8Hound(bool on) override { s_->SetFT8Hound(on); }
  void SetFT8TxLane(int64_t hz) override { s_->SetFT8TxLane(hz); }
  void SetFT8TxAtten(double db) override { s_->SetFT8TxAtten(db); }
  void SetFT8TxEnabled(bool on) override { s_->SetFT8TxEnabled(on); }

 private:
  state::Session* s_;
};

}  // namespace

std::shared_ptr<FT8Commands> SessionFT8(state::Session* sess) {
  // A null session yields a null command set rather than an adapter around nothing.
  if (sess == nullptr) return nullptr;
  return std::make_shared<SessionCommands>(sess);
}

}  // namespace qm::server
