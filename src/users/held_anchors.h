// The folders this process holds open (platform::HeldFolder), found by the
// text of their paths. Both sides of platform.h keep them so; their anchors
// differ only in what they hold open.
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <shared_mutex>
#include <vector>

namespace users::platform {

// `Anchor` has a `key`, the text lookups compare.
template <typename Anchor>
class AnchorRegistry {
public:
    // Whether none is held: asked before a key is made, on every file call.
    [[nodiscard]] bool Empty() const { return count_.load(std::memory_order_acquire) == 0; }

    // The anchor held last under `key`; nothing when none is.
    template <typename Key>
    [[nodiscard]] std::shared_ptr<Anchor> Find(const Key& key) const {
        if (Empty()) {
            return nullptr;
        }
        const std::shared_lock look(guard_);
        for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
            if ((*it)->key == key) {
                return *it;
            }
        }
        return nullptr;
    }

    void Add(std::shared_ptr<Anchor> anchor) {
        const std::unique_lock hold(guard_);
        held_.push_back(std::move(anchor));
        count_.fetch_add(1, std::memory_order_release);
    }

    // Those who still use it keep it open until they let go.
    void Remove(const std::shared_ptr<Anchor>& anchor) {
        const std::unique_lock hold(guard_);
        const auto it = std::find(held_.begin(), held_.end(), anchor);
        if (it != held_.end()) {
            held_.erase(it);
            count_.fetch_sub(1, std::memory_order_release);
        }
    }

private:
    mutable std::shared_mutex guard_;
    std::vector<std::shared_ptr<Anchor>> held_;  // the latest last
    std::atomic<int> count_{0};
};

}  // namespace users::platform
