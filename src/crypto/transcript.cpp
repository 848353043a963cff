/*
 * Turns labelled messages into challenges by driving one sponge: Transcript absorbs a label and a
 * length as metadata, then absorbs the message or squeezes the answer. Strobe128 carries its
 * Keccak state and position from one operation to the next, so the order of calls is part of the
 * result and drawing a challenge changes those that follow. Prover and verifier must make the same
 * calls in the same order.
 */
#include "crypto/transcript.hpp"

#include <array>
#include <limits>
#include <stdexcept>

namespace vorlen {
namespace {

// Bytes 166 and 167, just above the rate, stay free of data: run_f writes its padding there when a
// block is full.
constexpr std::size_t kRate = 166;  // 200 - 2 * 128 / 8 - 2

constexpr std::uint8_t kFlagI = 1;
constexpr std::uint8_t kFlagA = 2;
constexpr std::uint8_t kFlagC = 4;
constexpr std::uint8_t kFlagT = 8;
constexpr std::uint8_t kFlagM = 16;
constexpr std::uint8_t kFlagK = 32;

// Little-endian, so 300 gives 2c 01 00 00. The check comes first because the casts would silently
// drop higher bits.
std::array<std::uint8_t, 4> u32le(std::size_t value) {
    if (value > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("transcript item longer than 2^32 - 1 bytes");
    }
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

}  // namespace

Strobe128::Strobe128(ByteSpan protocol_label) {
    constexpr std::array<std::uint8_t, 6> kHead = {0x01, kRate + 2, 0x01, 0x00, 0x01, 0x60};
    constexpr std::string_view kVersion = "STROBEv1.0.2";
    std::copy(kHead.begin(), kHead.end(), state_.begin());
    std::copy(kVersion.begin(), kVersion.end(), state_.begin() + kHead.size());
    keccak_f1600(state_);
    meta_ad(protocol_label, false);
}

Strobe128::~Strobe128() { sodium_memzero(state_.data(), state_.size()); }

void Strobe128::meta_ad(ByteSpan data, bool more) {
    begin_op(kFlagM | kFlagA, more);
    absorb(data);
}

void Strobe128::ad(ByteSpan data, bool more) {
    begin_op(kFlagA, more);
    absorb(data);
}

void Strobe128::prf(std::span<std::uint8_t> out, bool more) {
    begin_op(kFlagI | kFlagA | kFlagC, more);
    squeeze(out);
}

void Strobe128::absorb(ByteSpan data) {
    for (std::uint8_t byte : data) {
        state_[pos_] ^= byte;
        ++pos_;
        if (pos_ == kRate) run_f();
    }
}

void Strobe128::squeeze(std::span<std::uint8_t> out) {
    for (std::uint8_t& byte : out) {
        byte = state_[pos_];
        // Once handed out, a byte is cleared so that the later state does not hold it.
        state_[pos_] = 0;
        ++pos_;
        if (pos_ == kRate) run_f();
    }
}

void Strobe128::run_f() {
    state_[pos_] ^= pos_begin_;
    state_[pos_ + 1] ^= 0x04;
    state_[kRate + 1] ^= 0x80;
    keccak_f1600(state_);
    pos_ = 0;
    pos_begin_ = 0;
}

void Strobe128::begin_op(std::uint8_t flags, bool more) {
    // Transport operations would change what the duplex means; nothing here may ask for them.
    if (flags & kFlagT) throw std::logic_error("STROBE transport operations are not supported");
    // A continued operation gets no new frame, so a label and its length are absorbed as one piece
    // of metadata.
    if (more) {
        if (flags != cur_flags_) {
            throw std::logic_error("STROBE operation continued with different flags");
        }
        return;
    }
    // Saved and replaced before absorbing, because the frame may fill the block, and run_f then
    // mixes in pos_begin_ and resets it. An operation begun at position 7 records 8.
    const std::uint8_t old_begin = pos_begin_;
    pos_begin_ = static_cast<std::uint8_t>(pos_ + 1);
    cur_flags_ = flags;
    const std::array<std::uint8_t, 2> frame = {old_begin, flags};
    absorb(frame);
    // Output must depend on what was absorbed, so the state is permuted first, unless the frame
    // has just filled a block and done it.
    if ((flags & (kFlagC | kFlagK)) != 0 && pos_ != 0) run_f();
}

Transcript::Transcript(std::string_view label) : strobe_(as_bytes("Merlin v1.0")) {
    append_message("dom-sep", as_bytes(label));
}

void Transcript::append_message(std::string_view label, ByteSpan message) {
    const auto length = u32le(message.size());
    strobe_.meta_ad(as_bytes(label), false);
    strobe_.meta_ad(length, true);
    strobe_.ad(message, false);
}

void Transcript::append_u64(std::string_view label, std::uint64_t value) {
    std::array<std::uint8_t, 8> bytes{};
    for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    append_message(label, bytes);
}

// The requested length is absorbed too, so a 32-byte challenge is not the start of a 64-byte one.
void Transcript::challenge_bytes(std::string_view label, std::span<std::uint8_t> out) {
    const auto length = u32le(out.size());
    strobe_.meta_ad(as_bytes(label), false);
    strobe_.meta_ad(length, true);
    strobe_.prf(out, false);
}

Scalar Transcript::challenge_scalar(std::string_view label) {
    std::array<std::uint8_t, 64> wide{};
    challenge_bytes(label, wide);
    Scalar challenge = Scalar::from_wide(wide);
    sodium_memzero(wide.data(), wide.size());
    return challenge;
}

}  // namespace vorlen
