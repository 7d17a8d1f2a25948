#pragma once
// The tokenizer's lookup tables, flat: a vocabulary of 150,000 tokens and as many merges held in
// node-based maps is hundreds of thousands of small allocations, and fresh memory is what makes a
// model's load slow. Each table here is a few contiguous arrays.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace talvora::asr {

// Strings by id in one arena. Setting an id again keeps only the newest string.
class IdStrings {
public:
    void reserve(size_t ids, size_t bytes) {
        spans_.reserve(ids);
        arena_.reserve(bytes);
    }
    void resize(size_t ids) { spans_.resize(ids); }
    size_t size() const { return spans_.size(); }
    void set(size_t id, std::string_view s) {
        spans_[id] = {static_cast<uint32_t>(arena_.size()), static_cast<uint32_t>(s.size())};
        arena_.append(s);
    }
    std::string_view get(size_t id) const {
        const Span& sp = spans_[id];
        return std::string_view(arena_).substr(sp.offset, sp.length);
    }

private:
    struct Span {
        uint32_t offset = 0, length = 0;
    };
    std::vector<Span> spans_;
    std::string arena_;
};

// String -> id, open addressing with linear probing; keys live in one arena. The first id given
// for a key stays.
class StringIdTable {
public:
    void reserve(size_t entries, size_t bytes) {
        entries_.reserve(entries);
        arena_.reserve(bytes);
        rehash(slotsFor(entries));
    }
    size_t size() const { return entries_.size(); }

    // False when the key was already there.
    bool insert(std::string_view key, int32_t id) {
        if ((entries_.size() + 1) * 4 > slots_.size() * 3) rehash(slotsFor(entries_.size() + 1));
        const uint32_t h = hashOf(key);
        for (size_t i = h & mask_;; i = (i + 1) & mask_) {
            Slot& s = slots_[i];
            if (s.entry == 0) {
                entries_.push_back({static_cast<uint32_t>(arena_.size()), static_cast<uint32_t>(key.size()), id});
                arena_.append(key);
                s = {h, static_cast<uint32_t>(entries_.size())};
                return true;
            }
            if (s.hash == h && keyOf(s) == key) return false;
        }
    }
    // The id of key, or -1.
    int32_t find(std::string_view key) const {
        if (slots_.empty()) return -1;
        const uint32_t h = hashOf(key);
        for (size_t i = h & mask_;; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.entry == 0) return -1;
            if (s.hash == h && keyOf(s) == key) return entries_[s.entry - 1].id;
        }
    }

private:
    struct Slot {
        uint32_t hash = 0;
        uint32_t entry = 0; // index + 1 into entries_; 0: empty
    };
    struct Entry {
        uint32_t offset, length;
        int32_t id;
    };
    static uint32_t hashOf(std::string_view key) { return static_cast<uint32_t>(std::hash<std::string_view>{}(key)); }
    // At most three quarters full.
    static size_t slotsFor(size_t entries) {
        size_t n = 16;
        while (n * 3 < entries * 4) n *= 2;
        return n;
    }
    std::string_view keyOf(const Slot& s) const {
        const Entry& e = entries_[s.entry - 1];
        return std::string_view(arena_).substr(e.offset, e.length);
    }
    void rehash(size_t n) {
        if (n <= slots_.size()) return;
        std::vector<Slot> fresh(n);
        const size_t mask = n - 1;
        for (const Slot& s : slots_) {
            if (s.entry == 0) continue;
            size_t i = s.hash & mask;
            while (fresh[i].entry != 0) i = (i + 1) & mask;
            fresh[i] = s;
        }
        slots_.swap(fresh);
        mask_ = mask;
    }

    std::vector<Slot> slots_;
    std::vector<Entry> entries_;
    std::string arena_;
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
