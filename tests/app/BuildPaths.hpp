#pragma once

#include <QString>

namespace ordax::test {

// Where this build and checkout keep what the application's tests start or read. Only
// BuildPaths.cpp is compiled with those folders' names, so every other object of the tests is the
// same in every checkout and a compiler cache serves a clone in another folder.

// The Ordax program built in this tree.
QString ordaxProgram();

// <build>/screenshots, where pictures for people to look at go.
QString screenshotFolder();

// A file of the checkout, named from its top (e.g. "tests/app/press-keys/...").
QString repositoryFile(const char* relativePath);

}  // namespace ordax::test
