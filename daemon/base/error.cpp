#include "base/error.h"

namespace qm {

std::string Error::message() const {
  std::string out = message_;
  for (const Error* c = cause_.get(); c != nullptr; c = c->cause_.get()) {
    out += ": ";
    out += c->message_;
  }
  return out;
}

bool Error::Is(const ErrorId& id) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->id_ == &id) return true;
  }
  return false;
}

}  // namespace qm
