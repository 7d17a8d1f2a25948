#pragma once
// The tokenizer's lookup tables, flat: a vocabulary of 150,000 tokens and as many merges held in
// node-based maps is hundreds of thousands of small allocations, and fresh memory is what makes a
// model's load slow (each new page costs a fault, several microseconds on a busy virtual machine).
// Each table here is a few contiguous arrays, as small as their lookups allow.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace talvora::asr {

// String -> id, open addressing with linear probing. Keys live in one arena, each after its
// length, and a slot is only a key's place and its id: fresh memory is what makes a load slow, so
// the table is kept to 8 bytes a slot, and the arena doubles as the text of each id (keyAt). The
// first id given for a key stays.
class StringIdTable {
public:
    void reserve(size_t entries, size_t bytes) {
        arena_.reserve(bytes + entries * sizeof(uint32_t));
        rehash(slotsFor(entries));
    }
    size_t size() const { return count_; }

    // False when the key was already there. `place`, when given, is set to where the key is kept
    // (the new copy, or the one already there) for keyAt.
    bool insert(std::string_view key, int32_t id, uint32_t* place = nullptr) {
        if ((count_ + 1) * 4 > slots_.size() * 3) rehash(slotsFor(count_ + 1));
        for (size_t i = hashOf(key) & mask_;; i = (i + 1) & mask_) {
            Slot& s = slots_[i];
            if (s.id < 0) {
                s = {static_cast<uint32_t>(arena_.size()), id};
                const auto length = static_cast<uint32_t>(key.size());
                arena_.append(reinterpret_cast<const char*>(&length), sizeof length);
                arena_.append(key);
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
    int32_t find(std::string_view key) const {
        if (slots_.empty()) return -1;
        for (size_t i = hashOf(key) & mask_;; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.id < 0) return -1;
            if (keyAt(s.place) == key) return s.id;
        }
    }
    // The key kept at a place that insert gave.
    std::string_view keyAt(uint32_t place) const {
        uint32_t length;
        std::memcpy(&length, arena_.data() + place, sizeof length);
        return std::string_view(arena_.data() + place + sizeof length, length);
    }

private:
    struct Slot {
        uint32_t place = 0;
        int32_t id = -1; // -1: empty (ids are never negative)
    };
    static size_t hashOf(std::string_view key) { return std::hash<std::string_view>{}(key); }
    // At most three quarters full.
    static size_t slotsFor(size_t entries) {
        size_t n = 16;
        while (n * 3 < entries * 4) n *= 2;
        return n;
    }
    void rehash(size_t n) {
        if (n <= slots_.size()) return;
        std::vector<Slot> fresh(n);
        const size_t mask = n - 1;
        for (const Slot& s : slots_) {
            if (s.id < 0) continue;
            size_t i = hashOf(keyAt(s.place)) & mask;
            while (fresh[i].id >= 0) i = (i + 1) & mask;
            fresh[i] = s;
        }
        slots_.swap(fresh);
        mask_ = mask;
    }

    std::vector<Slot> slots_;
    std::string arena_;
    size_t count_ = 0;
    size_t mask_ = 0;
};

// (left id, right id) -> (rank, merged id), open addressing; the first value given for a pair
// stays.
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
            if (s.value.rank < 0) {
                s = {key, m};
                ++count_;
                return;
            }
            if (s.key == key) return;
        }
    }
    const Merge* find(int32_t left, int32_t right) const {
        if (slots_.empty()) return nullptr;
        const uint64_t key = keyOf(left, right);
        for (size_t i = slotOf(key);; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.value.rank < 0) return nullptr;
            if (s.key == key) return &s.value;
        }
    }

private:
    struct Slot {
        uint64_t key = 0;
        Merge value{-1, -1}; // rank -1: empty (ranks count from 0)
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
        std::vector<Slot> old;
        old.swap(slots_);
        slots_.assign(n, Slot{});
        mask_ = n - 1;
        count_ = 0;
        for (const Slot& s : old)
            if (s.value.rank >= 0)
                insert(static_cast<int32_t>(s.key >> 32), static_cast<int32_t>(s.key & 0xffffffffu), s.value);
    }

    std::vector<Slot> slots_;
    size_t mask_ = 0;
    size_t count_ = 0;
};

} // namespace talvora::asr
