#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "cdm/ContentDecryptionModule.h"

namespace media {

// One of the CDM's persistent files. The CDM names it with Open; it is stored
// as the base path followed directly by that name (no separator, no directory
// created). Every operation reports to the client before it returns.
class CdmFileIoImpl final : public cdm::FileIO {
public:
    // The client is borrowed; the CDM keeps it alive until Close.
    CdmFileIoImpl(const std::string& basePath, cdm::FileIOClient* client);
    CdmFileIoImpl(const CdmFileIoImpl&) = delete;
    CdmFileIoImpl& operator=(const CdmFileIoImpl&) = delete;

    void Open(const char* fileName, uint32_t fileNameSize) override;
    // The data handed to the client stays valid until the next Read or Close.
    void Read() override;
    // Replaces the whole file through a temporary file and a rename, so that a
    // crash at any moment leaves either the old or the new contents.
    void Write(const uint8_t* data, uint32_t dataSize) override;
    // Ends the object; the CDM must not use it afterwards.
    void Close() override;

    // Removes the temporary files that Writes cut short by a crash or power
    // cut left beside the storage's files; none can be in use while no CDM
    // runs. How many went.
    static size_t removeStaleTemporaries(const std::string& basePath);

private:
    struct StreamCloser {
        void operator()(std::FILE* stream) const { std::fclose(stream); }
    };
    using Stream = std::unique_ptr<std::FILE, StreamCloser>;

    // Only Close ends the object: the CDM owns it through the FileIO interface.
    ~CdmFileIoImpl() override;

    cdm::FileIOClient::Status replaceFile(const uint8_t* data, uint32_t dataSize) const;

    std::string path_;
    cdm::FileIOClient* client_;
    Stream stream_;  // left open by Read until the next Read, Write or Close
    std::unique_ptr<uint8_t[]> readBuffer_;
    bool opened_ = false;
};

}  // namespace media
