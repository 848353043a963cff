/*
 * Flattens a frame's draw data into bytes and compares them whole with those of the last frame
 * reported as changed. No hash is involved, so two different byte strings cannot pass for equal.
 * The two buffers trade places instead of being copied, and each keeps its capacity for later
 * frames.
 */
#include "app/gui/frame_signature.hpp"

namespace vorlen::app {
namespace {

template <typename T>
void append(std::vector<unsigned char>& out, const T& value) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&value);
    out.insert(out.end(), bytes, bytes + sizeof value);
}

template <typename T>
void append_all(std::vector<unsigned char>& out, const ImVector<T>& values) {
    // The size goes in ahead of the elements, so that bytes cannot move from one list to its
    // neighbour and still compare equal. An empty vector may have no data pointer, hence the early
    // return.
    append(out, values.Size);
    if (values.Size == 0) return;
    const auto* bytes = reinterpret_cast<const unsigned char*>(values.Data);
    out.insert(out.end(), bytes, bytes + static_cast<std::size_t>(values.Size) * sizeof(T));
}

}  // namespace

bool FrameSignature::changed(const ImDrawData& data) {
    // Everything the renderer reads: the viewport, and each list's vertices, indices and
    // commands. A command with a callback of its own draws what no signature can tell.
    next_.clear();
    append(next_, data.DisplayPos);
    append(next_, data.DisplaySize);
    append(next_, data.FramebufferScale);
    append(next_, data.CmdListsCount);
    bool callback = false;
    for (int list = 0; list < data.CmdListsCount; ++list) {
        const ImDrawList& draw = *data.CmdLists[list];
        append_all(next_, draw.VtxBuffer);
        append_all(next_, draw.IdxBuffer);
        append(next_, draw.CmdBuffer.Size);
        for (const ImDrawCmd& command : draw.CmdBuffer) {
            append(next_, command.ClipRect);
            append(next_, command.TextureId);
            append(next_, command.VtxOffset);
            append(next_, command.IdxOffset);
            append(next_, command.ElemCount);
            if (command.UserCallback != nullptr) callback = true;
        }
    }
    if (known_ && !callback && next_ == shown_) return false;
    // Reached only for a changed frame. An unchanged one leaves `shown_` alone, and `next_` is
    // cleared by the next call.
    shown_.swap(next_);
    known_ = true;
    return true;
}

}  // namespace vorlen::app
