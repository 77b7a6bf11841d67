// The steps of the storage crash test, shared by the child that takes them and the test that
// checks them: step N learns destination N (an identity, a packet hash), is flushed, and then
// writes destination N's ratchet keys and remembered ratchet.
#pragma once

#include <cstdint>
#include <cstdio>

#include "core/src/random.hpp"
#include "core/src/storage.hpp"
#include "std/src/storage/storage.hpp"

namespace vorlane_std::test {

inline vorlane_core::DestinationHash step_destination(std::uint32_t step) {
    vorlane_core::DestinationHash d;
    d.bytes.fill(0xD5);
    for (int i = 0; i < 4; ++i)
        d.bytes[i] = static_cast<std::uint8_t>(step >> (24 - 8 * i));
    return d;
}

inline vorlane_core::Identity step_identity(std::uint32_t step) {
    vorlane_core::SeededRandom rng(step + 1);
    return *vorlane_core::Identity::from_public_key(
        vorlane_core::Identity::from_rng(rng).public_key_bytes());
}

inline vorlane_core::PacketHash step_packet_hash(std::uint32_t step) {
    vorlane_core::PacketHash h{};
    h.fill(0x3C);
    for (int i = 0; i < 4; ++i)
        h[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(step >> (24 - 8 * i));
    return h;
}

// Large enough that a torn write would show.
inline vorlane_core::Bytes step_keys(std::uint32_t step) {
    vorlane_core::Bytes blob(4096);
    for (std::size_t i = 0; i < blob.size(); ++i)
        blob[i] = static_cast<std::uint8_t>(step * 31 + i);
    return blob;
}

inline vorlane_core::RatchetPublicKey step_ratchet(std::uint32_t step) {
    vorlane_core::RatchetPublicKey r{};
    r.fill(static_cast<std::uint8_t>(step));
    r[0] = 0xAA;
    return r;
}

inline void apply_step(vorlane_core::Storage& storage, std::uint32_t step) {
    storage.insert_known_identity(step_destination(step), step_identity(step));
    storage.add_packet_hash(step_packet_hash(step));
}

inline bool write_step_ratchets(vorlane_core::Storage& storage, std::uint32_t step) {
    if (!storage.insert_dest_ratchet_keys(step_destination(step), step_keys(step))) return false;
    storage.insert_known_ratchet(step_destination(step), step_ratchet(step), 0);
    return true;
}

// Opens the storage at `dir` and takes steps `first`, `first` + 1, ... for good, printing
// "step N" on standard output once step N is on disk. Returns only on a failure.
inline int run_steps(const std::filesystem::path& dir, std::uint32_t first) {
    vorlane_core::SecureRandom rng;
    auto opened = FileStorage::open(
        {dir, vorlane_core::TableCapacities::default_profile(), std::nullopt, {}}, rng);
    if (!opened) {
        std::fprintf(stdout, "failed: %s\n", to_string(opened.error()).c_str());
        std::fflush(stdout);
        return 1;
    }
    vorlane_core::Storage& storage = opened->storage;
    for (std::uint32_t step = first;; ++step) {
        apply_step(storage, step);
        auto snapshot = FileStorage::flush_if_dirty(storage, opened->storage_dir);
        if (!snapshot) return 2;
        FileStorage::finish_flush(storage, FileStorage::write_snapshot(std::move(*snapshot)));
        if (storage.known_destinations_dirty() || storage.packet_hashes_dirty()) return 3;
        if (!write_step_ratchets(storage, step)) return 4;
        std::fprintf(stdout, "step %u\n", step);
        std::fflush(stdout);
    }
}

}  // namespace vorlane_std::test
