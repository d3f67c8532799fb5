// Who the end-to-end runs over users' files are made as: nobody when the
// tests run as root, as root may write any file; else the tests' own user.
// And the plate such a run should leave, from the reference definition.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "child_posix.h"
#include "process.h"
#include "support.h"

namespace vorlane::testing::posix {

inline bool is_root() { return geteuid() == 0; }

// The plate of a run of size with factor 1, full, grey or black and white.
inline std::vector<unsigned char> plate(std::int32_t size, bool bw = false) {
    return reference_plate(make_condition(size, 1, false, bw));
}

// Make it while the current directory is one the user can write.
class runner {
public:
    runner() {
        if (is_root()) {
            user_.emplace(nobody_uid, nobody_gid, std::filesystem::current_path());
        }
    }
    // Why the runs cannot be made here; empty when they can.
    [[nodiscard]] std::string why_not() const { return user_ ? user_->why_not() : std::string(); }
    [[nodiscard]] uid_t uid() const { return user_ ? nobody_uid : geteuid(); }
    [[nodiscard]] gid_t gid() const { return user_ ? nobody_gid : getegid(); }

    // made, for a run as this runner's user.
    [[nodiscard]] child_setup as_runner(child_setup made) const {
        if (user_) {
            made.user = &*user_;
        }
        return made;
    }
    [[nodiscard]] run_result run(const child_setup& made) const { return posix::run(as_runner(made)); }

private:
    std::optional<as_user> user_;
};

}  // namespace vorlane::testing::posix
