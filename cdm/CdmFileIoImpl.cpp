#include "cdm/CdmFileIoImpl.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <limits>
#include <new>
#include <utility>

#include "protocol/UniqueFd.h"

namespace media {

namespace {

using Status = cdm::FileIOClient::Status;

// Appended to the target's path to name the temporary file a Write fills
// before renaming it over the target. CDM file names use only A-Z a-z 0-9 . _ -,
// so no name the CDM chooses can ever meet one of these ("~" plus mkstemp's
// six random characters).
constexpr char kTemporarySuffix[] = "~XXXXXX";

// What mkstemp puts in place of the X's.
bool isTemporaryName(const std::string& name, const std::string& prefix) {
    constexpr size_t kRandom = sizeof(kTemporarySuffix) - 2;  // the X's
    if (name.size() < prefix.size() + 1 + kRandom || name.compare(0, prefix.size(), prefix) != 0 ||
        name[name.size() - kRandom - 1] != '~') {
        return false;
    }
    for (size_t i = name.size() - kRandom; i < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
            return false;
        }
    }
    return true;
}

// OnReadComplete carries the size in 32 bits. (off_t may itself be 32 bits.)
constexpr uint64_t kMaxReadSize = std::numeric_limits<uint32_t>::max();

// Owns the temporary file of a Write: removes it unless the rename took it over.
class TemporaryFile {
public:
    explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
    ~TemporaryFile() {
        if (!path_.empty()) {
            ::unlink(path_.c_str());
        }
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const std::string& path() const { return path_; }
    void keep() { path_.clear(); }

private:
    std::string path_;
};

// Without this the rename may be lost in a power cut even though the file's
// own data was synced. Best effort: the new contents are already in place and
// readable, so a failure here must not report the old ones as kept.
void syncDirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "."
                                  : slash == 0               ? "/"
                                                             : path.substr(0, slash);
    const widevine::UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) {
        ::fsync(fd.get());
    }
}

}  // namespace

CdmFileIoImpl::CdmFileIoImpl(const std::string& basePath, cdm::FileIOClient* client)
    : path_(basePath), client_(client) {}

CdmFileIoImpl::~CdmFileIoImpl() = default;

void CdmFileIoImpl::Open(const char* fileName, uint32_t fileNameSize) {
    if (opened_) {
        client_->OnOpenComplete(cdm::FileIOClient::kInUse);
        return;
    }
    opened_ = true;
    path_.append(fileName, fileNameSize);
    client_->OnOpenComplete(cdm::FileIOClient::kSuccess);
}

void CdmFileIoImpl::Read() {
    readBuffer_.reset();
    stream_.reset(std::fopen(path_.c_str(), "rbe"));
    // A file the CDM has never written reads as empty.
    if (!stream_) {
        client_->OnReadComplete(cdm::FileIOClient::kSuccess, nullptr, 0);
        return;
    }
    std::FILE* stream = stream_.get();
    off_t size = -1;
    if (::fseeko(stream, 0, SEEK_END) == 0) {
        size = ::ftello(stream);
    }
    if (size < 0 || static_cast<uint64_t>(size) > kMaxReadSize) {
        client_->OnReadComplete(cdm::FileIOClient::kError, nullptr, 0);
        return;
    }
    if (size == 0) {
        client_->OnReadComplete(cdm::FileIOClient::kSuccess, nullptr, 0);
        return;
    }
    const auto byteCount = static_cast<uint32_t>(size);
    if (::fseeko(stream, 0, SEEK_SET) != 0) {
        client_->OnReadComplete(cdm::FileIOClient::kError, nullptr, 0);
        return;
    }
    readBuffer_.reset(new (std::nothrow) uint8_t[byteCount]);
    if (!readBuffer_) {
        client_->OnReadComplete(cdm::FileIOClient::kError, nullptr, byteCount);
        return;
    }
    const bool complete = std::fread(readBuffer_.get(), 1, byteCount, stream) == byteCount;
    client_->OnReadComplete(complete ? cdm::FileIOClient::kSuccess : cdm::FileIOClient::kError,
                            readBuffer_.get(), byteCount);
}

void CdmFileIoImpl::Write(const uint8_t* data, uint32_t dataSize) {
    // A Read's stream would go on showing the old file after the rename.
    stream_.reset();
    client_->OnWriteComplete(replaceFile(data, dataSize));
}

void CdmFileIoImpl::Close() {
    stream_.reset();
    client_ = nullptr;
    readBuffer_.reset();
    delete this;
}

Status CdmFileIoImpl::replaceFile(const uint8_t* data, uint32_t dataSize) const {
    // Beside the target, so that the rename stays on one file system. mkostemp
    // creates it with mode 0600: the CDM's state is nobody else's business.
    std::string name = path_ + kTemporarySuffix;
    widevine::UniqueFd owned(::mkostemp(name.data(), O_CLOEXEC));
    if (!owned.valid()) {
        return cdm::FileIOClient::kError;
    }
    TemporaryFile temporary(std::move(name));
    Stream stream(::fdopen(owned.get(), "wb"));
    if (!stream) {
        return cdm::FileIOClient::kError;
    }
    // The stream closes it from here on.
    const int fd = owned.release();
    // data may be null when dataSize is 0.
    if (dataSize != 0 && std::fwrite(data, 1, dataSize, stream.get()) != dataSize) {
        return cdm::FileIOClient::kError;
    }
    // The data must be on disk before the rename can make it the file's contents.
    if (std::fflush(stream.get()) != 0 || ::fsync(fd) != 0) {
        return cdm::FileIOClient::kError;
    }
    // Some file systems report write errors only at close.
    if (std::fclose(stream.release()) != 0) {
        return cdm::FileIOClient::kError;
    }
    if (::rename(temporary.path().c_str(), path_.c_str()) != 0) {
        return cdm::FileIOClient::kError;
    }
    temporary.keep();
    syncDirectoryOf(path_);
    return cdm::FileIOClient::kSuccess;
}

size_t CdmFileIoImpl::removeStaleTemporaries(const std::string& basePath) {
    const size_t slash = basePath.rfind('/');
    const std::string directory = slash == std::string::npos ? "."
                                  : slash == 0               ? "/"
                                                             : basePath.substr(0, slash);
    const std::string prefix = slash == std::string::npos ? basePath : basePath.substr(slash + 1);
    std::unique_ptr<DIR, int (*)(DIR*)> entries(::opendir(directory.c_str()), ::closedir);
    if (!entries) {
        return 0;
    }
    const int directoryFd = ::dirfd(entries.get());
    size_t removed = 0;
    while (const dirent* entry = ::readdir(entries.get())) {
        const std::string name = entry->d_name;
        struct stat status {};
        // Only regular files of ours; a link is not followed, whatever it names.
        if (!isTemporaryName(name, prefix) ||
            ::fstatat(directoryFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(status.st_mode)) {
            continue;
        }
        if (::unlinkat(directoryFd, name.c_str(), 0) == 0) {
            ++removed;
        }
    }
    return removed;
}

}  // namespace media
