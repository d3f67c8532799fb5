/*
 * Turns the gathered facts into a single verdict through early returns, making no change itself,
 * so planning can be repeated with revised facts.
 */
#include "output_plan.h"

namespace vorlane {

output_plan plan_output(const output_facts& facts) {
    switch (facts.type) {
    case output_facts::kind::directory:
        return {output_way::refuse, std::make_error_code(std::errc::is_a_directory)};
    case output_facts::kind::other:
        // Returns before the checks below, so neither not_writable nor length counts here.
        return {output_way::in_place, {}};
    case output_facts::kind::none:
    case output_facts::kind::regular:
        break;
    }
    if (facts.not_writable) {
        return {output_way::refuse, facts.not_writable};
    }
    if (facts.length > facts.longest_file) {
        return {output_way::refuse, std::make_error_code(std::errc::file_too_large)};
    }
    if (facts.type == output_facts::kind::none) {
        return {output_way::replace, {}};
    }
    // One failed condition forces in_place: with links at 2, a rename would leave the other name
    // on the old bytes.
    const bool rename_keeps_it = facts.links <= 1 && !facts.rename_refused &&
                                 facts.directory_takes_new_file && !facts.mount_point && facts.identity_kept;
    return {rename_keeps_it ? output_way::replace : output_way::in_place, {}};
}

}  // namespace vorlane
