/*
 * Ties a directory's lifetime to an object, so every path its methods hand out goes stale once the
 * destructor has run.
 */
#pragma once

#include "tests/support/MakeTempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

// A fresh directory for one test, removed with everything in it afterwards.
class TempDir {
public:
    TempDir()
        : m_path(MakeTempDir("kiln-test"))
    {
        EXPECT_FALSE(m_path.empty());
    }
    ~TempDir()
    {
        // Passing an error_code makes a failed removal come back as a value; an exception leaving
        // a destructor would end the program.
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    // A copy would remove the same directory a second time, perhaps while the other object still
    // uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }

    // Writes `text` to `relative`, making the folders on the way.
    std::string write(const std::string& relative, const std::string& text = "x") const
    {
        std::filesystem::path p = std::filesystem::path(m_path) / relative;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
        return p.string();
    }
    std::string mkdir(const std::string& relative) const
    {
        std::filesystem::path p = std::filesystem::path(m_path) / relative;
        std::filesystem::create_directories(p);
        return p.string();
    }

private:
    std::string m_path;
};
