// A scratch directory of a test's own, in /tmp unless another directory is
// given, removed with everything
// in it when the object goes, so that no test leaves files behind or
// shells out to remove them.
#ifndef DRAVELIN_SCRATCH_H
#define DRAVELIN_SCRATCH_H

#include <sys/types.h>

#include <string>

// Writes sBytes to sPath, created or emptied, with exactly the given mode
// whatever the umask.  Throws std::runtime_error when it cannot.
void writeWholeFile(const std::string& sPath, const std::string& sBytes, mode_t mode);

class ScratchDirectory {
public:
    // Throws std::runtime_error when the directory cannot be made.
    ScratchDirectory();
    explicit ScratchDirectory(const std::string& sParent);
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::string& path() const { return sPath; }
    // The path of sName inside the directory.
    std::string pathOf(const std::string& sName) const { return sPath + "/" + sName; }
    // Writes sBytes to sName with exactly the given mode; returns its path.
    // Throws std::runtime_error when it cannot.
    std::string writeFile(const std::string& sName, const std::string& sBytes,
                          mode_t mode = 0644) const;

private:
    std::string sPath;
};

#endif
