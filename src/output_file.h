// The output file of a run. A plate replaces the file of its name in one
// step: it is written into a private file beside that file, given the
// earlier file's owner, group, permission bits and extended attributes, and
// renamed onto it only once every byte is written, so the name holds either
// the earlier file or the whole new plate, never a part. On Linux the
// private file has no name until then, so however the run ends before,
// nothing is left; elsewhere its temporary name is removed by every signal
// that would end the run. Where a rename cannot keep what the earlier file
// is (output_plan.h, and what the system shows of the new file), the plate
// is written into that file in place, once its room is sure; anything at
// the name that is not a regular file (a FIFO, a device) is written in
// place too, in order. An earlier file this process may not write is
// refused.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "output_file_os.h"
#include "output_plan.h"
#include "signal_guard.h"

namespace vorlane {

// How the writes of an output_file follow the disk (output_file::write).
struct write_back_pace {
    static constexpr std::uint64_t window = std::uint64_t{8} << 20;
    std::uint64_t least = window;
    std::uint64_t most = window;
    double seconds = 0.05;
    // The time the disk's pace is measured by; the steady clock when empty.
    // A test sets a clock of its own, a disk of the pace it chooses.
    std::function<std::chrono::steady_clock::time_point()> clock;
};

class output_file {
public:
    output_file() = default;
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;
    // Rolls back a file that was created and not committed, and lets go of
    // what a committed one still holds.
    ~output_file();

    // Prepares name for a plate of length bytes, settling before any byte
    // is written whether it is refused, replaced or written in place. Where
    // name, followed, is a regular file that a rename keeps, or nothing, the
    // file a replacement lands on is found by following the chain of
    // symbolic links from name, and a private file is made beside it (0666
    // less the umask) and given the earlier file's permission bits and
    // identity; where the system then shows it otherwise than the earlier
    // file, it is removed and the plate goes in place. The room for length
    // bytes is made sure of here: reserved where the filesystem can, else
    // (and for a file rewritten in place on a filesystem that copies on
    // write) checked, so that a full disk fails here with the earlier file
    // unchanged. Until commit() or rollback(), a file-size limit is an
    // ordinary write error, and every signal that would end the process
    // removes the private file's name, if it has one, before it does. An
    // append-only or immutable earlier file and a removed directory are
    // refused. Anything else that
    // name leads to (a FIFO, a device, a pipe through /dev/fd) is opened
    // through name for writing in place (a FIFO waits here for its reader).
    // Returns false, with error() set, when the file is refused or nothing
    // could be opened. pace says how write() follows the disk.
    bool create(const std::string& name, std::uint64_t length, const write_back_pace& pace = {});

    // Appends bytes; false, with error() set, when they cannot all be written.
    // Where the system can, the bytes are sent on to the disk at once, and a
    // write waits until those written the write-back window's bytes and
    // more before its end are on the disk: the plate's bytes that are only
    // in memory stay within that window and the write, and the run goes at
    // the disk's pace. The window is what the disk has been seen to write
    // in pace.seconds, from the start of the writes to the last wait,
    // between pace.least and pace.most bytes; pace.least until a wait has
    // shown the disk's pace. A caller that reports progress every so many
    // bytes and gives at most that as pace.least is never more than two
    // reports ahead of a disk slower than a report's bytes in pace.seconds.
    bool write(const unsigned char* bytes, std::size_t count);
    static constexpr std::uint64_t write_back_window = write_back_pace::window;

    // Cuts a file written in place to the bytes written, flushes it to the
    // disk and closes it, or flushes, closes and gives a private file the
    // name and then flushes its directory (os::publish), in one step with
    // the signals held: a signal that comes meanwhile waits for the outcome,
    // and after success is dropped, since the run is complete. Once it
    // returns true, the plate is on the disk and holds there after a power
    // cut. Returns false, with error() set, when a step fails; the caller
    // then rolls back.
    bool commit();

    // Closes the file and removes the private file, if there is one.
    // Nothing that was at the name before the run is touched, but for what
    // was written into a file in place.
    void rollback();

    // Why the last operation failed, in the system's words.
    [[nodiscard]] const std::string& error() const { return error_; }

    // Whether the last commit() failed after the plate took the name (a
    // flush after the rename): the name holds the new plate, which may not
    // hold there after a power cut. Until rollback().
    [[nodiscard]] bool plate_at_name() const;

private:
    // The stages of the file, and what each holds; each holds only what its
    // stage says (stage_ is one of them), so nothing of one file is left to
    // the next create(). The guard is the signal guard (signal_guard.h).
    //
    //   idle         nothing
    //   replacing    the private file, open, with its hidden name (if any)
    //                and its keeper, which holds its lock (POSIX); the name
    //                of the regular file it replaces; the guard, for that
    //                hidden name and a file-size limit
    //   overwriting  the earlier regular file, open in place; the guard, for
    //                a file-size limit
    //   streaming    a FIFO or a device, open
    //   committed    nothing open but, for a published private file, its
    //                keeper (POSIX), to the destructor
    //   failed       nothing open but that keeper where the private file
    //                was renamed onto the name before a step failed (the
    //                directory's flush): the plate is at the name then
    //
    // The calls each stage takes, and where they lead:
    //
    //   idle -- create() --> replacing, overwriting or streaming, as
    //           plan_output decides and, once the private file exists,
    //           decides again; idle when refused or nothing opens
    //   replacing, overwriting, streaming
    //        -- write() --> the same stage (after a failed write too:
    //           error() says why, the caller rolls back)
    //        -- commit() --> committed, or failed
    //        -- rollback() --> idle
    //   failed -- rollback() --> idle
    //   idle, committed -- rollback() --> the same stage: nothing to undo
    //   any stage -- the destructor --> nothing held
    //
    // Every other call is refused: create() but from idle, write() and
    // commit() from idle, committed or failed. It returns false with error()
    // "Invalid argument", and changes nothing else.
    struct idle {};
    // The bytes written so far into the stage's file, and those waited for
    // on the disk; the write-back window, and when the writes started.
    struct progress {
        std::uint64_t written = 0;
        std::uint64_t on_disk = 0;
        bool early_write_back = true;  // until the system shows it has none
        std::uint64_t window = 0;
        std::chrono::steady_clock::time_point started;
        // After count more bytes written into file: starts their write-back
        // and waits for what lies beyond the window, which it then sets
        // from the pace the disk has shown.
        std::error_code write_back(os::handle file, std::size_t count, const write_back_pace& pace);
    };
    struct replacing {
        replacing(os::private_file made, std::string replaced)
            : file(std::move(made)), target(std::move(replaced)) {}
        os::private_file file;
        std::string target;
        os::signal_guard guard;
        progress sent;
    };
    struct overwriting {
        explicit overwriting(os::handle opened) : file(opened) {}
        os::handle file;
        os::signal_guard guard;
        progress sent;
    };
    struct streaming {
        explicit streaming(os::handle opened) : file(opened) {}
        os::handle file;
        progress sent;
    };
    struct committed {
        os::private_file published;  // its keeper alone
    };
    struct failed {
        os::private_file published;  // its keeper alone, where it was renamed
    };

    // idle --> replacing: makes the private file and, for an earlier file
    // at target, gives it that file's identity. What the system shows
    // revises facts: a directory that takes no new file after all (still
    // idle), or a new file it does not show as the earlier one (removed
    // again: idle). Fails when the private file cannot be made otherwise.
    std::error_code start_replacement(const std::filesystem::path& target, output_facts& facts,
                                      const os::file_identity& earlier);
    // idle --> replacing: makes the private file beside target and guards
    // its name; then removes what killed runs left beside it.
    std::error_code begin_replacing(const std::string& target);
    // From idle, or replacing with the private file made: opens the file
    // as plan says (or refuses it) and makes sure of room for length bytes.
    std::error_code open_as_planned(const output_plan& plan, const std::string& name,
                                    const std::filesystem::path& target, bool regular, std::uint64_t length);
    // idle --> overwriting: opens the earlier file in place and makes sure
    // of room for length bytes in it.
    std::error_code start_overwrite(const std::filesystem::path& target, std::uint64_t length);
    // What commit() does from replacing, and from overwriting or streaming
    // (a file in place, cut at *cut_at where that is given).
    bool commit_replacement(replacing& now);
    bool commit_in_place(os::handle file, const std::uint64_t* cut_at);
    // The end of a write(): count bytes written into file, or ec.
    bool after_write(const std::error_code& ec, os::handle file, progress& sent, std::size_t count);
    // Sets error() from ec, saying so where a file in place holds a part of
    // the plate; returns false.
    bool set_error(const std::error_code& ec);
    // A call the stage does not take: returns false, error() saying so.
    bool refuse();
    // Closes what the stage holds, the private file removed, and lets go of
    // a published file's lock; the stage itself is left to the caller
    // (rollback(), the destructor).
    void release();

    std::variant<idle, replacing, overwriting, streaming, committed, failed> stage_;
    write_back_pace pace_;
    std::string error_;
};

}  // namespace vorlane
