#pragma once
// The tokenizer's lookup tables, flat: a vocabulary of 150,000 tokens and as many merges held in
// node-based maps is hundreds of thousands of small allocations, and fresh memory is what makes a
// model's load slow (each new page costs a fault, several microseconds on a busy virtual machine).
// Each table here is a few contiguous arrays in fresh memory populated up front (FreshArray), as
// small as their lookups allow, with zero bytes for an empty slot so that a new table needs no
// filling.
#include "asr/FreshMemory.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace talvora::asr {

// String -> id, open addressing with linear probing. Keys live in one arena, each after its
// length, and a slot is only a key's place and its id: fresh memory is what makes a load slow, so
// the table is kept to 8 bytes a slot, and the arena doubles as the text of each id (keyAt). The
// first id given for a key stays.
class StringIdTable {
public:
    // Eight bytes a step, inline: tokens are nine bytes on average, and a load hashes each
    // vocabulary token once and each merge's two halves once more.
    static size_t hashOf(std::string_view key) {
        constexpr uint64_t kMul = 0xff51afd7ed558ccdull;
        uint64_t h = 0x9E3779B97F4A7C15ull ^ key.size();
        size_t at = 0;
        for (; at + 8 <= key.size(); at += 8) {
            uint64_t word;
            std::memcpy(&word, key.data() + at, 8);
            h = (h ^ word) * kMul;
            h ^= h >> 32;
        }
        if (at < key.size()) {
            uint64_t word = 0;
            std::memcpy(&word, key.data() + at, key.size() - at);
            h = (h ^ word) * kMul;
            h ^= h >> 32;
        }
        h *= 0xc4ceb9fe1a85ec53ull;
        return static_cast<size_t>(h ^ (h >> 29));
    }

    void reserve(size_t entries, size_t bytes) {
        arena_.reserve(bytes + entries * sizeof(uint32_t));
        rehash(slotsFor(entries));
    }
    size_t size() const { return count_; }

    // False when the key was already there. `place`, when given, is set to where the key is kept
    // (the new copy, or the one already there) for keyAt.
    bool insert(std::string_view key, int32_t id, uint32_t* place = nullptr) {
        return insert(key, hashOf(key), id, place);
    }
    // The same with the key's hashOf given (a load hashes a key ahead to prefetch its slot).
    bool insert(std::string_view key, size_t hash, int32_t id, uint32_t* place = nullptr) {
        if ((count_ + 1) * 4 > slots_.size() * 3) rehash(slotsFor(count_ + 1));
        for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
            Slot& s = slots_[i];
            if (s.idPlusOne == 0) {
                s = {static_cast<uint32_t>(arena_.size()), static_cast<uint32_t>(id) + 1};
                const auto length = static_cast<uint32_t>(key.size());
                arena_.append(reinterpret_cast<const char*>(&length), sizeof length);
                arena_.append(key.data(), key.size());
                ++count_;
                if (place) *place = s.place;
                return true;
            }
            if (keyAt(s.place) == key) {
                if (place) *place = s.place;
                return false;
            }
        }
    }
    // The id of key, or -1.
    int32_t find(std::string_view key) const { return find(key, hashOf(key)); }
    int32_t find(std::string_view key, size_t hash) const {
        if (slots_.empty()) return -1;
        for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.idPlusOne == 0) return -1;
            if (keyAt(s.place) == key) return static_cast<int32_t>(s.idPlusOne - 1);
        }
    }
    // A load looks up 150,000 keys in a table of megabytes, each lookup a miss on its slot and
    // another on its key's text: these start both loads ahead of time, the slot first, and the
    // key once the slot is in the cache (for a key whose first probe holds one).
    void prefetchSlot(size_t hash) const {
        if (!slots_.empty()) __builtin_prefetch(&slots_[hash & mask_]);
    }
    void prefetchKey(size_t hash) const {
        if (slots_.empty()) return;
        const Slot& s = slots_[hash & mask_];
        if (s.idPlusOne != 0) __builtin_prefetch(arena_.data() + s.place);
    }

    // The key kept at a place that insert gave.
    std::string_view keyAt(uint32_t place) const {
        uint32_t length;
        std::memcpy(&length, arena_.data() + place, sizeof length);
        return std::string_view(arena_.data() + place + sizeof length, length);
    }

private:
    struct Slot {
        uint32_t place;
        uint32_t idPlusOne; // 0: empty (ids are never negative)
    };
    // At most three quarters full.
    static size_t slotsFor(size_t entries) {
        size_t n = 16;
        while (n * 3 < entries * 4) n *= 2;
        return n;
    }
    void rehash(size_t n) {
        if (n <= slots_.size()) return;
        FreshArray<Slot> fresh;
        fresh.resize(n);
        const size_t mask = n - 1;
        for (const Slot& s : slots_) {
            if (s.idPlusOne == 0) continue;
            size_t i = hashOf(keyAt(s.place)) & mask;
            while (fresh[i].idPlusOne != 0) i = (i + 1) & mask;
            fresh[i] = s;
        }
        slots_ = std::move(fresh);
        mask_ = mask;
    }

    FreshArray<Slot> slots_;
    FreshArray<char> arena_;
    size_t count_ = 0;
    size_t mask_ = 0;
};

// (left id, right id) -> (rank, merged id), open addressing; the first value given for a pair
// stays. A slot keeps its pair's key plus one, so that zero bytes are an empty slot (ids stay
// below 2^31: the key never wraps).
class MergeTable {
public:
    struct Merge {
        int32_t rank;
        int32_t merged;
    };

    void reserve(size_t entries) { rehash(slotsFor(entries)); }
    size_t size() const { return count_; }

    void insert(int32_t left, int32_t right, Merge m) {
        if ((count_ + 1) * 4 > slots_.size() * 3) rehash(slotsFor(count_ + 1));
        const uint64_t key = keyOf(left, right);
        for (size_t i = slotOf(key);; i = (i + 1) & mask_) {
            Slot& s = slots_[i];
            if (s.keyPlusOne == 0) {
                s = {key + 1, m};
                ++count_;
                return;
            }
            if (s.keyPlusOne == key + 1) return;
        }
    }
    // Starts loading the slot a pair's insert or find probes first (see StringIdTable).
    void prefetch(int32_t left, int32_t right) const {
        if (!slots_.empty()) __builtin_prefetch(&slots_[slotOf(keyOf(left, right))]);
    }
    const Merge* find(int32_t left, int32_t right) const {
        if (slots_.empty()) return nullptr;
        const uint64_t key = keyOf(left, right);
        for (size_t i = slotOf(key);; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.keyPlusOne == 0) return nullptr;
            if (s.keyPlusOne == key + 1) return &s.value;
        }
    }

private:
    struct Slot {
        uint64_t keyPlusOne; // 0: empty
        Merge value;
    };
    static uint64_t keyOf(int32_t a, int32_t b) {
        return (static_cast<uint64_t>(static_cast<uint32_t>(a)) << 32) | static_cast<uint32_t>(b);
    }
    size_t slotOf(uint64_t key) const { return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & mask_; }
    static size_t slotsFor(size_t entries) {
        size_t n = 16;
        while (n * 3 < entries * 4) n *= 2;
        return n;
    }
    void rehash(size_t n) {
        if (n <= slots_.size()) return;
        FreshArray<Slot> old = std::move(slots_);
        slots_.resize(n);
        mask_ = n - 1;
        count_ = 0;
        for (const Slot& s : old)
            if (s.keyPlusOne != 0) {
                const uint64_t key = s.keyPlusOne - 1;
                insert(static_cast<int32_t>(key >> 32), static_cast<int32_t>(key & 0xffffffffu), s.value);
            }
    }

    FreshArray<Slot> slots_;
    size_t mask_ = 0;
    size_t count_ = 0;
};

} // namespace talvora::asr
