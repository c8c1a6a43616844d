#include "platform/linux/guard_client/answer_wait.h"

#include <glib.h>

namespace quorlen {
namespace {

// Runs GLib's default main context until woken.
class MainContextWait final : public AnswerWait {
  public:
    void run() override {
        while (!woken_) g_main_context_iteration(nullptr, TRUE);
        woken_ = false;
    }
    void wake() override { woken_ = true; }

  private:
    bool woken_ = false;
};

}  // namespace

std::unique_ptr<AnswerWait> makeMainContextWait() { return std::make_unique<MainContextWait>(); }

}  // namespace quorlen
