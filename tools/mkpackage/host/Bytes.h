// SPDX-License-Identifier: Zlib
// Bytes in memory: a buffer of one's own, or a view of bytes that someone
// else keeps alive (a mapped input of gigabytes that must not be copied).
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

using Bytes = std::vector<uint8_t>;

// Bytes a recipe refers to: a copy of its own (tests), or a view of a mapped
// file kept alive by owner (the tool, whose engine data may be gigabytes).
class Blob {
public:
    Blob() = default;
    Blob(Bytes bytes) {  // NOLINT: implicit, so that tests assign Bytes
        auto owned = std::make_shared<const Bytes>(std::move(bytes));
        data_ = owned->data();
        size_ = owned->size();
        owner_ = std::move(owned);
    }
    Blob(std::shared_ptr<const void> owner, const uint8_t* data, size_t size)
        : owner_(std::move(owner)), data_(data), size_(size) {}
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void clear() { *this = Blob(); }

private:
    std::shared_ptr<const void> owner_;
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
};
