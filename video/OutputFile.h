// An output file that appears under its name only when complete: written as
// a temporary file beside it (".NAME.XXXXXX"), then renamed into place, with
// an existing NAME kept as NAME~ (as the descriptor/picture pair is backed up).
#ifndef GMC_VIDEO_OUTPUTFILE_H
#define GMC_VIDEO_OUTPUTFILE_H

#include <cstddef>
#include <string>
#include <vector>

namespace video {

class OutputFile {
  public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    // Removes the temporary file unless Commit succeeded.
    ~OutputFile();

    // "" when `name` can be created: its last component is a real name (not
    // empty, "." or ".."), its folder exists and is writable, and it is not a
    // directory. Otherwise the reason, naming `name`.
    static std::string CheckName(const std::string& name);

    // Creates the temporary file (mode 0666 less the umask). An existing
    // `name` that is not a regular file (a device, a pipe) is opened and
    // written in place instead, without temporary file or backup.
    bool Create(const std::string& name, std::string* error);
    int Fd() const { return fd; }
    // Where the data goes: the temporary file, or the name itself in place.
    const std::string& WritePath() const { return inPlace ? name : tempPath; }
    // The temporary file, empty when the output is written in place.
    std::string TemporaryPath() const { return inPlace ? std::string() : tempPath; }
    // Closes the descriptor (checking the close); for writers whose data
    // went through another handle, Release gives the descriptor up first.
    bool Close(std::string* error);
    void Release();
    // Closes, keeps an existing file as NAME~ and renames the temporary file
    // to the name. On failure the temporary file is removed and the old file
    // put back.
    bool Commit(std::string* error);
    void Discard();

  private:
    std::string name;
    std::string tempPath;
    int fd = -1;
    bool inPlace = false;
    bool active = false;
};

// Buffered writes to a file descriptor, every write checked.
class FdSink {
  public:
    explicit FdSink(std::string displayName) : name(std::move(displayName)) {}
    void Attach(int descriptor) { fd = descriptor; }
    bool Put(const void* data, std::size_t bytes);
    bool Flush();
    const std::string& Error() const { return error; }

  private:
    bool WriteAll(const unsigned char* data, std::size_t bytes);

    std::string name;
    int fd = -1;
    std::vector<unsigned char> buffer;
    std::string error;
};

}  // namespace video

#endif
