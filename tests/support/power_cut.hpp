// What a power cut can leave of a folder. A test records the file operations of a save (the trace
// of util/file_io), and for each crash point k this builds the folders the disk may hold when the
// power goes after operation k: what a later flush made durable before k is there, and what was
// not yet flushed is all lost, all kept, partly kept, or kept with its last write torn at a sector.
//
// The model: a file's bytes live apart from its names. A flush of a file makes its earlier
// writes and length changes durable; a flush of a folder makes its earlier creates, renames and
// removes durable, the entries of new folders included, without which nothing inside those
// survives. What is not durable survives in any subset: within one file (and within one folder's
// entries) the operations reach the disk in any order, so a later one may survive an earlier one,
// though the page cache never lets an older byte overwrite a newer one.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_files.hpp"
#include "util/bytes.hpp"
#include "util/file_io.hpp"

namespace vorlen::test_support {

// A folder's files and sub-folders, by path relative to the folder.
struct FolderImage {
    std::map<std::string, Bytes> files;
    std::set<std::string> folders;

    bool operator==(const FolderImage&) const = default;
};

// A digest of the whole image, so that a check can skip images it has seen at other cuts.
inline std::size_t image_digest(const FolderImage& image) {
    std::string all;
    for (const auto& folder : image.folders) all += "d " + folder + '\n';
    for (const auto& [name, bytes] : image.files) {
        all += "f " + name + ' ' + std::to_string(bytes.size()) + '\n';
        all += as_string(bytes);
    }
    return std::hash<std::string>{}(all);
}

inline FolderImage capture_folder(const std::filesystem::path& root) {
    FolderImage image;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string name = entry.path().lexically_relative(root).string();
        if (entry.is_directory()) {
            image.folders.insert(name);
        } else if (entry.is_regular_file()) {
            image.files[name] = read_whole_file(entry.path());
        }
    }
    return image;
}

// Makes `root` hold exactly `image`.
inline void write_folder(const FolderImage& image, const std::filesystem::path& root) {
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    for (const auto& folder : image.folders) std::filesystem::create_directories(root / folder);
    for (const auto& [name, bytes] : image.files) write_whole_file(root / name, bytes);
}

enum class CutFate : std::uint8_t {
    NothingUnsynced,  // only what a flush made durable
    Everything,       // every operation before the cut
    RandomSubset,     // a seeded subset of the operations not made durable
    TornLastWrite,    // everything, but the last unflushed write only up to a 512-byte boundary
};

inline const char* fate_name(CutFate fate) {
    switch (fate) {
        case CutFate::NothingUnsynced: return "nothing unsynced";
        case CutFate::Everything: return "everything";
        case CutFate::RandomSubset: return "random subset";
        case CutFate::TornLastWrite: return "torn last write";
    }
    return "?";
}

struct CutImage {
    std::size_t crash_point = 0;  // operations [0, crash_point) had happened
    CutFate fate = CutFate::Everything;
    std::uint64_t seed = 0;
    FolderImage folder;
};

inline constexpr std::uint64_t kSectorBytes = 512;

class PowerCut {
  public:
    // `start` is the folder `root` when the trace began; operations outside `root` are left out.
    PowerCut(const std::filesystem::path& root, FolderImage start, std::vector<TracedOp> trace)
        : start_(std::move(start)) {
        std::map<std::string, std::size_t> names;  // path -> file, as the program saw it
        for (const auto& [name, bytes] : start_.files) {
            names[name] = initial_.size();
            initial_.push_back(bytes);
        }
        auto file_of = [&](const std::string& name) {
            auto found = names.find(name);
            if (found != names.end()) return found->second;
            initial_.emplace_back();
            return names[name] = initial_.size() - 1;
        };
        for (TracedOp& traced : trace) {
            auto inside = relative(root, traced.path);
            if (!inside) {
                // Kept as a no-op so that crash points count every traced operation.
                ops_.push_back(Op{.kind = TracedKind::Sync, .outside = true});
                continue;
            }
            Op op{.kind = traced.kind, .path = *inside};
            op.offset = traced.offset;
            op.bytes = std::move(traced.bytes);
            switch (traced.kind) {
                case TracedKind::Create:
                    initial_.emplace_back();
                    op.file = names[op.path] = initial_.size() - 1;
                    op.folder = parent(op.path);
                    break;
                case TracedKind::Write:
                case TracedKind::SetLength:
                case TracedKind::Sync:
                    op.file = file_of(op.path);
                    break;
                case TracedKind::SyncFolder:
                    op.folder = op.path == "." ? std::string() : op.path;
                    break;
                case TracedKind::Rename: {
                    auto to = relative(root, traced.target);
                    if (!to) throw std::logic_error("rename out of the traced folder");
                    op.target = *to;
                    op.file = file_of(op.path);
                    names.erase(op.path);
                    names[op.target] = op.file;
                    op.folder = parent(op.target);
                    if (parent(op.path) != op.folder)
                        throw std::logic_error("rename between folders");
                    break;
                }
                case TracedKind::Remove:
                    names.erase(op.path);
                    op.folder = parent(op.path);
                    break;
                case TracedKind::CreateFolder:
                    op.folder = parent(op.path);
                    break;
            }
            ops_.push_back(std::move(op));
        }
    }

    std::size_t operations() const { return ops_.size(); }
    // Crash points 0 (before the first operation) to operations() (after the last).
    std::size_t crash_points() const { return ops_.size() + 1; }

    // The folder after a cut at `k` meeting `fate`; no image when the fate changes nothing here
    // (a torn write needs an unflushed write that crosses a sector boundary).
    std::optional<FolderImage> image(std::size_t k, CutFate fate, std::uint64_t seed = 0) const {
        const std::vector<bool> durable = durable_before(k);
        std::vector<std::size_t> pending;
        for (std::size_t i = 0; i < k; ++i) {
            if (!durable[i] && changes_state(ops_[i].kind)) pending.push_back(i);
        }
        std::vector<bool> applied = durable;
        std::optional<std::pair<std::size_t, std::uint64_t>> torn;  // op and kept length
        std::mt19937_64 random(seed);
        switch (fate) {
            case CutFate::NothingUnsynced:
                break;
            case CutFate::Everything:
                for (std::size_t i : pending) applied[i] = true;
                break;
            case CutFate::RandomSubset:
                for (std::size_t i : pending) applied[i] = (random() & 1) != 0;
                break;
            case CutFate::TornLastWrite: {
                for (std::size_t i : pending) applied[i] = true;
                auto last = std::find_if(pending.rbegin(), pending.rend(), [&](std::size_t i) {
                    return ops_[i].kind == TracedKind::Write;
                });
                if (last == pending.rend()) return std::nullopt;
                const Op& write = ops_[*last];
                const std::uint64_t first = (write.offset / kSectorBytes + 1) * kSectorBytes;
                const std::uint64_t end = write.offset + write.bytes.size();
                if (first >= end) return std::nullopt;
                const std::uint64_t boundaries = (end - 1 - first) / kSectorBytes + 1;
                const std::uint64_t cut = first + (random() % boundaries) * kSectorBytes;
                torn = {*last, cut - write.offset};
                break;
            }
        }
        return replay(k, applied, torn);
    }

    // The distinct images of crash point `k`: nothing unsynced, everything, the torn last write,
    // and `subsets` seeded random subsets.
    std::vector<CutImage> images(std::size_t k, std::size_t subsets, std::uint64_t seed) const {
        std::vector<CutImage> out;
        auto add = [&](CutFate fate, std::uint64_t s) {
            auto folder = image(k, fate, s);
            if (!folder) return;
            for (const CutImage& seen : out) {
                if (seen.folder == *folder) return;
            }
            out.push_back({k, fate, s, std::move(*folder)});
        };
        add(CutFate::NothingUnsynced, 0);
        add(CutFate::Everything, 0);
        add(CutFate::TornLastWrite, seed ^ (k * 0x9e3779b97f4a7c15ULL));
        for (std::size_t n = 0; n < subsets; ++n) {
            add(CutFate::RandomSubset, seed + k * 7919 + n + 1);
        }
        return out;
    }

  private:
    struct Op {
        TracedKind kind = TracedKind::Write;
        std::string path{};
        std::string target{};
        std::uint64_t offset = 0;
        Bytes bytes{};
        std::size_t file = 0;    // data and renames: which file
        std::string folder{};    // entries and folder flushes: which folder ("" for the root)
        bool outside = false;    // of another folder than the traced one
    };

    static bool changes_state(TracedKind kind) {
        return kind != TracedKind::Sync && kind != TracedKind::SyncFolder;
    }
    static bool is_entry(TracedKind kind) {
        return kind == TracedKind::Create || kind == TracedKind::Rename ||
               kind == TracedKind::Remove || kind == TracedKind::CreateFolder;
    }
    static std::string parent(const std::string& path) {
        return std::filesystem::path(path).parent_path().string();
    }
    static std::optional<std::string> relative(const std::filesystem::path& root,
                                               const std::filesystem::path& path) {
        const auto inside = path.lexically_normal().lexically_relative(root.lexically_normal());
        if (inside.empty() || *inside.begin() == "..") return std::nullopt;
        return inside.string();
    }

    // Which operations before `k` a flush before `k` made durable.
    std::vector<bool> durable_before(std::size_t k) const {
        std::vector<bool> durable(k, false);
        std::set<std::size_t> synced_files;
        std::set<std::string> synced_folders;
        for (std::size_t i = k; i-- > 0;) {
            const Op& op = ops_[i];
            if (op.outside) continue;
            if (op.kind == TracedKind::Sync) {
                synced_files.insert(op.file);
            } else if (op.kind == TracedKind::SyncFolder) {
                synced_folders.insert(op.folder);
            } else if (is_entry(op.kind)) {
                durable[i] = synced_folders.contains(op.folder);
            } else {
                durable[i] = synced_files.contains(op.file);
            }
        }
        return durable;
    }

    FolderImage replay(std::size_t k, const std::vector<bool>& applied,
                       std::optional<std::pair<std::size_t, std::uint64_t>> torn) const {
        std::vector<Bytes> content = initial_;
        std::map<std::string, std::size_t> names;
        std::size_t next = 0;
        for (const auto& [name, bytes] : start_.files) names[name] = next++;
        std::set<std::string> folders = start_.folders;
        for (std::size_t i = 0; i < k; ++i) {
            if (!applied[i]) continue;
            const Op& op = ops_[i];
            switch (op.kind) {
                case TracedKind::Create:
                    names[op.path] = op.file;
                    break;
                case TracedKind::Write: {
                    const std::uint64_t length =
                        torn && torn->first == i ? torn->second : op.bytes.size();
                    Bytes& bytes = content[op.file];
                    if (bytes.size() < op.offset + length) bytes.resize(op.offset + length);
                    std::copy_n(op.bytes.begin(), length, bytes.begin() + op.offset);
                    break;
                }
                case TracedKind::SetLength:
                    content[op.file].resize(op.offset);
                    break;
                case TracedKind::Rename:
                    names.erase(op.path);
                    names[op.target] = op.file;
                    break;
                case TracedKind::Remove:
                    names.erase(op.path);
                    break;
                case TracedKind::CreateFolder:
                    folders.insert(op.path);
                    break;
                case TracedKind::Sync:
                case TracedKind::SyncFolder:
                    break;
            }
        }
        // A folder whose own entry was lost takes everything inside it along, however durable
        // the entries in it were.
        auto reachable = [&](const std::string& folder) {
            for (auto p = std::filesystem::path(folder); !p.empty(); p = p.parent_path()) {
                if (!folders.contains(p.string())) return false;
            }
            return true;
        };
        FolderImage image;
        for (const auto& folder : folders) {
            if (reachable(folder)) image.folders.insert(folder);
        }
        for (const auto& [name, file] : names) {
            if (reachable(parent(name))) image.files[name] = content[file];
        }
        return image;
    }

    FolderImage start_;
    std::vector<Bytes> initial_;  // each file's bytes when the trace began (empty when created)
    std::vector<Op> ops_;
};

// One save recorded: the folder before it, its operations, and the trace length after each step
// the program reported done.
struct Recording {
    std::filesystem::path root;
    FolderImage start;
    std::vector<TracedOp> trace;
    std::vector<std::size_t> marks;

    // Starts tracing `root` as it is now.
    static Recording begin(const std::filesystem::path& root) {
        Recording recording{root, capture_folder(root), {}, {}};
        start_file_trace();
        return recording;
    }
    // After a step returned success.
    void mark() { marks.push_back(file_trace_length()); }
    void end() { trace = stop_file_trace(); }
    // The steps reported done before a cut at `k`.
    std::size_t done_before(std::size_t k) const {
        return static_cast<std::size_t>(
            std::upper_bound(marks.begin(), marks.end(), k) - marks.begin());
    }
};

// What a check computed from each distinct image, so that an image met again at a later cut
// costs nothing.
template <class T>
class ImageMemo {
  public:
    template <class Make>
    const T& get(const FolderImage& image, Make make) {
        const std::size_t digest = image_digest(image);
        auto found = seen_.find(digest);
        if (found == seen_.end()) found = seen_.emplace(digest, make()).first;
        return found->second;
    }
    std::size_t size() const { return seen_.size(); }

  private:
    std::map<std::size_t, T> seen_;
};

struct ReplayCounts {
    std::size_t crash_points = 0;
    std::size_t images = 0;
};

// Writes every image of every crash point to `scratch` in turn and calls `check(image, done)`
// with the number of steps reported done before the cut.
inline ReplayCounts replay_every_cut(
    const Recording& recording, const std::filesystem::path& scratch, std::size_t subsets,
    std::uint64_t seed, const std::function<void(const CutImage&, std::size_t)>& check) {
    const PowerCut cut(recording.root, recording.start, recording.trace);
    ReplayCounts counts;
    counts.crash_points = cut.crash_points();
    for (std::size_t k = 0; k < cut.crash_points(); ++k) {
        for (const CutImage& image : cut.images(k, subsets, seed)) {
            write_folder(image.folder, scratch);
            check(image, recording.done_before(k));
            ++counts.images;
        }
    }
    return counts;
}

}  // namespace vorlen::test_support
