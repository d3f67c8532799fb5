// What the sweep of hidden files left by killed runs costs a run before its
// first mark, in a directory of many names that are no run's left file,
// against `ls -la` of the same directory. The kinds of names:
//   shapes  names of other shapes: the plate's name with six random letters
//           (as a person, or an earlier version, names a file), and another
//           plate's hidden names;
//   links   the plate's own hidden names, each a further link of a file
//           (one for every 1000 names, as some filesystems limit the links
//           of a file), which no run leaves;
//   owner   the plate's own hidden names, each a file of another user
//           (nobody; root only).
// For each kind in turn the names are planted in DIR, then, alternating,
// `ls -la DIR` runs and an output file is made for the plate's name in DIR
// and rolled back (what a run does before its first mark: the look at the
// name, the private file, the sweep), ROUNDS times each; the same output
// file in DIR before any name is planted gives the cost without them. Prints
// the medians, the output file's extra time over the empty directory, and
// that extra against `ls -la`. The names are removed after each kind. POSIX
// only.
//
//   sweep_cost DIR [names] [rounds] [kinds...]   default: 10000 9 shapes links owner
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "hidden_name.h"
#include "output_file.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

constexpr const char* plate_name = "czp_01000_01000_01.raw";

double seconds_of(const std::function<void()>& work) {
    const auto start = clock_type::now();
    work();
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// A fresh hidden name of kind beside target, as a run makes them.
std::string hidden_name_of(const fs::path& target, vorlane::os::hidden_kind kind) {
    std::string made;
    vorlane::os::on_fresh_name(target, kind, [&](const fs::path& candidate) {
        made = candidate.string();
        return vorlane::os::name_attempt::made;
    });
    return made;
}

std::string random_letters(std::mt19937& random, std::size_t count) {
    std::uniform_int_distribution<int> pick(0, 25);
    std::string letters(count, 'a');
    std::generate(letters.begin(), letters.end(), [&] { return static_cast<char>('a' + pick(random)); });
    return letters;
}

void make_file(const fs::path& path) { std::ofstream(path).put('x'); }

// Plants count names of kind in dir; false, with why, where this filesystem
// or user cannot have them.
bool plant(const fs::path& dir, const std::string& kind, int count, std::string& why) {
    const fs::path target = dir / plate_name;
    std::mt19937 random(std::random_device{}());
    for (int i = 0; i < count; ++i) {
        const fs::path shared = dir / ("shared-" + std::to_string(i / 1000) + ".raw");
        if (kind == "links" && i % 1000 == 0) {
            make_file(shared);
        }
        if (kind == "shapes") {
            const fs::path name =
                i % 2 == 0 ? dir / ("." + std::string(plate_name) + ".vorlane-" + random_letters(random, 6))
                           : fs::path(hidden_name_of(dir / "czp_02000_02000_01.raw",
                                                     vorlane::os::hidden_kind::locked));
            make_file(name);
        } else if (kind == "links") {
            std::error_code ec;
            fs::create_hard_link(shared, hidden_name_of(target, vorlane::os::hidden_kind::locked), ec);
            if (ec) {
                why = "no hard links here: " + ec.message();
                return false;
            }
        } else if (kind == "owner") {
            const std::string name = hidden_name_of(target, vorlane::os::hidden_kind::locked);
            make_file(name);
            if (geteuid() != 0 || ::chown(name.c_str(), 65534, 65534) != 0) {
                why = "giving files another owner needs root and a filesystem with owners";
                return false;
            }
        } else {
            why = "no such kind";
            return false;
        }
    }
    return true;
}

void clear(const fs::path& dir) {
    for (const auto& entry : fs::directory_iterator(dir)) {
        fs::remove(entry.path());
    }
}

// What a run does before its first mark: the output file made and rolled
// back again.
bool before_the_first_mark(const fs::path& dir) {
    vorlane::output_file file;
    if (!file.create((dir / plate_name).string(), 1000000)) {
        std::cerr << "cannot create the file: " << file.error() << '\n';
        return false;
    }
    file.rollback();
    return true;
}

// ls -la dir, its listing thrown away: whether it succeeded.
bool list(const fs::path& dir) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const std::string where = dir.string();
    char ls[] = "ls";
    char la[] = "-la";
    std::vector<char> path(where.begin(), where.end());
    path.push_back('\0');
    char* const args[] = {ls, la, path.data(), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, "ls", &actions, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    return spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A whole number from text, or fallback where there is none.
int number_or(const char* text, int fallback) {
    return text == nullptr ? fallback : static_cast<int>(std::strtol(text, nullptr, 10));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: " << argv[0] << " DIR [names] [rounds] [kinds...]\n";
        return 2;
    }
    const fs::path dir = fs::absolute(argv[1]) / "vorlane-sweep";
    const int count = number_or(argc > 2 ? argv[2] : nullptr, 10000);
    const int rounds = number_or(argc > 3 ? argv[3] : nullptr, 9);
    std::vector<std::string> kinds(argv + std::min(argc, 4), argv + argc);
    if (kinds.empty()) {
        kinds = {"shapes", "links", "owner"};
    }
    fs::create_directory(dir);
    clear(dir);
    bool ok = true;
    std::vector<double> empty(static_cast<std::size_t>(rounds));
    for (double& seconds : empty) {
        seconds = seconds_of([&] { ok = before_the_first_mark(dir) && ok; });
    }
    std::printf("%d names of each kind, medians of %d rounds, in %s\n", count, rounds, dir.c_str());
    std::printf("before the first mark, no names: %.4f s\n", median(empty));
    std::printf("| kind | ls -la | before the first mark | added by the names | added / ls -la |\n");
    std::printf("|------|--------|-----------------------|--------------------|----------------|\n");
    for (const std::string& kind : kinds) {
        std::string why;
        if (!plant(dir, kind, count, why)) {
            std::printf("| %s | %s | | | |\n", kind.c_str(), why.c_str());
            clear(dir);
            continue;
        }
        std::vector<double> listed(static_cast<std::size_t>(rounds));
        std::vector<double> made(static_cast<std::size_t>(rounds));
        for (std::size_t r = 0; r < listed.size(); ++r) {
            listed[r] = seconds_of([&] { ok = list(dir) && ok; });
            made[r] = seconds_of([&] { ok = before_the_first_mark(dir) && ok; });
        }
        const double added = median(made) - median(empty);
        std::printf("| %s | %.4f s | %.4f s | %.4f s | %.2f |\n", kind.c_str(), median(listed), median(made),
                    added, added / median(listed));
        clear(dir);
    }
    fs::remove(dir);
    if (!ok) {
        std::cerr << "a listing or an output file failed: the figures are not the whole work\n";
    }
    return ok ? 0 : 1;
}
