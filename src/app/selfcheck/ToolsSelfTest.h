#pragma once

// "--arac-sina": drives the document tools end to end in one working folder and reports, one
// line per check, what each tool produced (names, counts, sizes, flags). It judges nothing
// itself beyond stopping at the first failure; whoever started it compares the lines.
//
// Inputs in the folder, all optional: "belge.txt.p7s" and "belge.txt.xsig" (left by the signing
// self-test run on the same folder first), "ornek.png" (any image; without it the image checks
// are left out) and real signed PDFs named "gercek*.pdf" without "_" (each gets the per-file
// checks). Nothing is deleted: outputs pile up, fixed names are overwritten and every other
// output takes the next free name of its tool, "(2)", "(3)" ...
//
// Runs synchronously in this process (no office program); needs a QGuiApplication (fonts and
// image plugins).

#include <filesystem>
#include <string>
#include <vector>

namespace tavremul::selfcheck::ToolsSelfTest {

// The text put through the UDF, ODT and PDF writers: non-ASCII letters, leading blanks, runs of
// blanks, a tab, an empty paragraph, a long line and a trailing blank, no final line feed.
std::string sampleText();

// A list as ["a", "b"]: each element quoted, with \" \\ \n \r \t escaped; [] when empty.
std::string arrayNotation(const std::vector<std::string>& elements);

// Runs every step into `folder` and returns the report lines. Throws the first error of a step
// (the folder must exist: a missing one fails at the first report with its write error); the
// image-to-PDF call without a sample image and the two folder listings are caught and reported.
std::vector<std::string> run(const std::filesystem::path& folder);

}  // namespace tavremul::selfcheck::ToolsSelfTest
