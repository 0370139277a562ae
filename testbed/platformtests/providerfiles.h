/*
 * Files for the platform tests: whole files read and written, and copies of a built provider
 * made into another build or into one without a build ID, by rewriting the GNU build-ID note
 * (the module binds a provider loaded already only when its build ID is the file's own).
 */
#ifndef TQ_PLATFORMTESTS_PROVIDERFILES_H
#define TQ_PLATFORMTESTS_PROVIDERFILES_H

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

inline std::string ReadFile(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

inline void WriteFile(const std::string &path, const std::string &bytes)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << bytes;
}

/* Where the build-ID note of an ELF file's bytes starts (its size words, type 3, "GNU", in the
 * file's own byte order), or npos. */
inline size_t BuildIdNoteAt(const std::string &bytes)
{
    const bool bigEndian = bytes.size() > 5 && bytes[5] == 2; /* EI_DATA: ELFDATA2MSB */
    const std::string type = bigEndian ? std::string("\x00\x00\x00\x03", 4)
                                       : std::string("\x03\x00\x00\x00", 4);
    const std::string nameSize = bigEndian ? std::string("\x00\x00\x00\x04", 4)
                                           : std::string("\x04\x00\x00\x00", 4);
    const std::string typeAndName = type + std::string("GNU\x00", 4);
    for (size_t at = bytes.find(typeAndName); at != std::string::npos;
         at = bytes.find(typeAndName, at + 1)) {
        if (at >= 8 && bytes.compare(at - 8, 4, nameSize) == 0) {
            return at - 8;
        }
    }
    return std::string::npos;
}

/* A build no other test of this process uses: a copy given it shares no provider with another
 * test's, whatever ran before in the same process. */
inline unsigned UniqueBuild(void)
{
    static unsigned next = (unsigned)getpid() << 8;
    return ++next;
}

/* The same library as another build: its build ID's first bytes replaced by `build`. */
inline std::string WithBuildIdOf(std::string bytes, unsigned build)
{
    size_t note = BuildIdNoteAt(bytes);
    EXPECT_NE(std::string::npos, note) << "the library has no build ID";
    if (note != std::string::npos) {
        for (size_t i = 0; i < sizeof build; ++i) {
            bytes[note + 16 + i] = (char)(build >> (8 * i));
        }
    }
    return bytes;
}

/* The same library without a build ID: the note's type made one no reader takes for it. */
inline std::string WithoutBuildId(std::string bytes)
{
    size_t note = BuildIdNoteAt(bytes);
    EXPECT_NE(std::string::npos, note) << "the library has no build ID";
    if (note != std::string::npos) {
        bytes[note + 8] = 0x7f;
    }
    return bytes;
}

#endif
