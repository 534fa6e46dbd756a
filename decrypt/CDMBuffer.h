#pragma once

#include <cstdint>

#include "cdm/ContentDecryptionModule.h"

// A cdm::Buffer laid over memory it does not own: the video output region, or
// a sample being decrypted in place. Destroy releases nothing, so the CDM can
// hand the same buffer back and get it again.
class CDMBuffer : public cdm::Buffer {
public:
    CDMBuffer(uint8_t* data, uint32_t capacity) : data_(data), capacity_(capacity) {}
    ~CDMBuffer() override {}

    void Destroy() override {}
    uint32_t Capacity() const override { return capacity_; }
    uint8_t* Data() override { return data_; }
    void SetSize(uint32_t size) override { size_ = size; }
    uint32_t Size() const override { return size_; }

private:
    uint8_t* data_;
    uint32_t capacity_;
    uint32_t size_ = 0;
};
