// Opening a "chain.bin" that an older version wrote, without the magic record in front. Such a
// file is converted once (the open calls apply_older_records and report_converted_file): every
// stored block after the last checkpoint is checked in full against today's rules before it is
// applied, with the proof of work hashed chunk by chunk on several threads ahead of the serial rule
// checks, so that one RandomX cache serves a whole chunk. The open then rewrites the file with the
// magic record in front and tells the user how to go back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace vorlen {

// How many processors the system reports, 0 when it does not tell.
using ProcessorCount = std::function<std::uint64_t()>;
// Replaces the source of the processor count; an empty function restores the system's.
void set_processor_count(ProcessorCount count);
std::uint64_t processor_count();

// Worker threads of the batch proof-of-work check: the processors, at most 8, 1 when unknown.
std::uint64_t conversion_threads(std::uint64_t processors);

inline constexpr std::string_view kLessWorkReason =
    "was mined with less work than the chain asks for (an older Vorlen version may have "
    "accepted it)";
inline constexpr std::string_view kBrokenRuleReason =
    "breaks a rule of this Vorlen version (an older version may have accepted it)";

// What the report and the details say after an older file was rewritten; `chain_file` is the
// folder's "chain.bin" as the user sees it (a link stays a link).
std::string converted_report_line();
std::string converted_details_line(const std::filesystem::path& chain_file);

}  // namespace vorlen
