// The choice between replacing the earlier file, writing into it in place
// and refusing it, from the facts the system gives.
#include "output_plan.h"

#include <gtest/gtest.h>

namespace {

using vorlane::output_facts;
using vorlane::output_way;
using kind = output_facts::kind;

// A writable regular file with one link that a rename keeps in every way.
output_facts replaceable() {
    // The other facts keep their defaults, so the cases built on this one rely on those defaults
    // describing a file with no obstacle to a rename.
    output_facts facts;
    facts.type = kind::regular;
    return facts;
}

TEST(OutputPlan, WaysForEachFact) {
    // Two different errors show that a refusal passes on the error found in not_writable rather
    // than a fixed one.
    const std::error_code denied = std::make_error_code(std::errc::permission_denied);
    const std::error_code read_only = std::make_error_code(std::errc::read_only_file_system);
    struct test_case {
        const char* what;
        output_facts facts;
        output_way way;
        std::error_code reason;
    };
    // Each call starts from a fresh replaceable(), so a row differs from it only in the facts its
    // lambda sets and nothing carries over between rows.
    auto with = [](auto change) {
        output_facts facts = replaceable();
        change(facts);
        return facts;
    };
    const std::error_code too_large = std::make_error_code(std::errc::file_too_large);
    // One byte over the limit, the smallest excess. The facts come in by value, so the same excess
    // can be laid over a new name, a replacement, a file with two links or a device.
    auto longer = [](output_facts facts) {
        facts.length = 4097;
        facts.longest_file = 4096;
        return facts;
    };
    const test_case cases[] = {
        {"no file", output_facts{}, output_way::replace, {}},
        {"a file a rename keeps", replaceable(), output_way::replace, {}},
        {"a directory", with([](output_facts& f) { f.type = kind::directory; }), output_way::refuse,
         std::make_error_code(std::errc::is_a_directory)},
        {"a FIFO or device", with([](output_facts& f) { f.type = kind::other; }), output_way::in_place, {}},
        {"not writable", with([&](output_facts& f) { f.not_writable = denied; }), output_way::refuse, denied},
        {"read-only mount", with([&](output_facts& f) { f.not_writable = read_only; }), output_way::refuse,
         read_only},
        {"not writable, in place otherwise", with([&](output_facts& f) {
             // Two links or a closed directory alone give in_place in the rows below; with all
             // three facts set, the error must still win.
             f.not_writable = denied;
             f.links = 2;
             f.directory_takes_new_file = false;
         }),
         output_way::refuse, denied},
        {"two links", with([](output_facts& f) { f.links = 2; }), output_way::in_place, {}},
        {"rename refused", with([](output_facts& f) { f.rename_refused = true; }), output_way::in_place, {}},
        {"directory takes no new file",
         with([](output_facts& f) { f.directory_takes_new_file = false; }),
         output_way::in_place,
         {}},
        {"a mount point", with([](output_facts& f) { f.mount_point = true; }), output_way::in_place, {}},
        {"a private file not shown as the earlier one",
         with([](output_facts& f) { f.identity_kept = false; }),
         output_way::in_place,
         {}},
        {"a new name whose directory refused the private file",
         [] {
             // Built from the defaults, not replaceable(), so there is no earlier file to write
             // into: the fact that gives in_place for a regular file gives replace here.
             output_facts facts;
             facts.directory_takes_new_file = false;
             return facts;
         }(),
         output_way::replace,
         {}},
        {"a mount point not writable", with([&](output_facts& f) {
             f.mount_point = true;
             f.not_writable = denied;
         }),
         output_way::refuse, denied},
        {"a new plate longer than the file-size limit", longer(output_facts{}), output_way::refuse,
         too_large},
        {"a replacement longer than the limit", longer(replaceable()), output_way::refuse, too_large},
        {"in place, longer than the limit", longer(with([](output_facts& f) { f.links = 2; })),
         output_way::refuse, too_large},
        {"a plate as long as the limit",
         with([](output_facts& f) {
             // The limit is inclusive: 4096 of 4096 still fits, while the 4097 set by longer is
             // refused.
             f.length = 4096;
             f.longest_file = 4096;
         }),
         output_way::replace,
         {}},
        {"a FIFO or device, which the limit does not bind",
         longer(with([](output_facts& f) { f.type = kind::other; })),
         output_way::in_place,
         {}},
    };
    for (const test_case& c : cases) {
        const vorlane::output_plan plan = vorlane::plan_output(c.facts);
        EXPECT_EQ(plan.way, c.way) << c.what;
        // Equality of error codes covers the category as well as the value: a refusal must carry a
        // generic-category code, and the other ways a default-constructed one.
        EXPECT_EQ(plan.reason, c.reason) << c.what;
    }
}

}  // namespace
