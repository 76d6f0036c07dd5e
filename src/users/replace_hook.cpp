#include "replace_hook.h"

#include <functional>
#include <utility>

#include "platform.h"

namespace users::platform {
namespace {

std::function<void()>& BeforeReplaceHook() {
    static std::function<void()> hook;
    return hook;
}

}  // namespace

void SetBeforeReplaceHook(std::function<void()> hook) { BeforeReplaceHook() = std::move(hook); }

void RunBeforeReplaceHook() {
    if (BeforeReplaceHook()) {
        BeforeReplaceHook()();
    }
}

}  // namespace users::platform
