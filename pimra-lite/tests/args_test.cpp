// The command line: defaults, short forms, value ranges, repeats, help and version.
#include "main/args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pimra {
namespace {

// Puts a program path in front of the words as argv[0], so each case lists only its options; the
// error cases look for the program's name from this path in the usage text.
std::expected<Args, ArgsExit> parse(std::vector<const char*> words) {
  words.insert(words.begin(), "/usr/bin/pimra-vision-daemon");
  // The vector has no trailing null entry, so only the count marks where the arguments end.
  return parse_args(static_cast<int>(words.size()), words.data());
}

// An empty command line still parses: neither --fd nor --file is set, and the program run in
// gpu_program_test ends that case with status 1 rather than the parser's 2.
TEST(CommandLine, DefaultsFillFormatAndSize) {
  const auto args = parse({});
  ASSERT_TRUE(args.has_value());
  EXPECT_FALSE(args->fd.has_value());
  EXPECT_FALSE(args->file.has_value());
  EXPECT_FALSE(args->output.has_value());
  EXPECT_EQ(args->format, "sparkline");
  EXPECT_EQ(args->width, 1000u);
  EXPECT_EQ(args->height, 400u);
}

// Each row gives the words, then the expected fd, file, format, width, height and output, in the
// order of the struct's fields.
TEST(CommandLine, AcceptedForms) {
  struct Case {
    const char* name;
    std::vector<const char*> words;
    std::optional<int> fd;
    std::optional<std::string> file;
    std::string format;
    std::uint32_t width;
    std::uint32_t height;
    std::optional<std::string> output;
  };
  // The parser checks only form and range: 2147483647 is the largest int and 4294967295 the
  // largest 32-bit unsigned, and descriptor -1, an empty format and a zero size are all accepted
  // here and left to later stages to refuse.
  const std::vector<Case> cases = {
      {"as the hub starts it",
       {"--file", "/tmp/velkor-plot-3.dat", "--format", "png", "--output",
        "/tmp/pimra-output-3.png", "--width", "640", "--height", "480"},
       std::nullopt,
       "/tmp/velkor-plot-3.dat",
       "png",
       640,
       480,
       "/tmp/pimra-output-3.png"},
      {"-f is --fd", {"-f", "5"}, 5, std::nullopt, "sparkline", 1000, 400, std::nullopt},
      {"attached values",
       {"-f5", "--width=7", "--height=9", "-o/x", "--format=png"},
       5,
       std::nullopt,
       "png",
       7,
       9,
       "/x"},
      {"short width", {"-w", "64"}, std::nullopt, std::nullopt, "sparkline", 64, 400, std::nullopt},
      {"fd and file together",
       {"--fd", "3", "--file", "a.csv"},
       3,
       "a.csv",
       "sparkline",
       1000,
       400,
       std::nullopt},
      {"largest values",
       {"--fd", "2147483647", "--width", "4294967295"},
       2147483647,
       std::nullopt,
       "sparkline",
       4294967295u,
       400,
       std::nullopt},
      {"descriptor -1 is a number",
       {"--fd", "-1"},
       -1,
       std::nullopt,
       "sparkline",
       1000,
       400,
       std::nullopt},
      {"empty format text",
       {"--format", ""},
       std::nullopt,
       std::nullopt,
       "",
       1000,
       400,
       std::nullopt},
      {"zero size passes the parser",
       {"--width", "0", "--height", "0"},
       std::nullopt,
       std::nullopt,
       "sparkline",
       0,
       0,
       std::nullopt},
  };
  // ASSERT stops at the first row that fails to parse and prints its error text; the EXPECTs after
  // it report every field that differs, each tagged with the row's name.
  for (const Case& c : cases) {
    const auto args = parse(c.words);
    ASSERT_TRUE(args.has_value()) << c.name << ": " << args.error().text;
    EXPECT_EQ(args->fd, c.fd) << c.name;
    EXPECT_EQ(args->file, c.file) << c.name;
    EXPECT_EQ(args->format, c.format) << c.name;
    EXPECT_EQ(args->width, c.width) << c.name;
    EXPECT_EQ(args->height, c.height) << c.name;
    EXPECT_EQ(args->output, c.output) << c.name;
  }
}

// Every refused form gives the same three things: status 2, text meant for standard error, and
// usage text naming the program as it was started.
TEST(CommandLine, OptionErrorsEndWithStatusTwoOnStandardError) {
  const std::vector<std::vector<const char*>> cases = {
      {"-f", "/tmp/data.csv"},           // -f is --fd: a path is not a number
      {"--fd", "2147483648"},            // one above the largest signed 32-bit value
      {"--width", "-5"},                 // negative unsigned
      {"--height", "4294967296"},        // above the unsigned 32-bit range
      {"--width", "12px"},               // not a number
      {"--width", "1", "--width", "2"},  // repeated
      {"--file", "a", "--file", "b"},    // repeated text option
      {"--output"},                      // missing value
      {"--colour", "red"},               // unknown option
      {"stray"},                         // no positional arguments
  };
  for (const auto& words : cases) {
    const auto args = parse(words);
    std::string joined;
    // Joins the words with spaces so that a failure names the command line that caused it.
    for (const char* w : words) joined += std::string(w) + " ";
    ASSERT_FALSE(args.has_value()) << joined;
    EXPECT_EQ(args.error().status, 2) << joined;
    EXPECT_TRUE(args.error().to_stderr) << joined;
    EXPECT_NE(args.error().text.find("pimra-vision-daemon"), std::string::npos)
        << "usage names the program as started: " << args.error().text;
  }
}

// Help and version come back on the error side of the result with status 0 and for standard
// output, so the caller prints the text and exits without running.
TEST(CommandLine, HelpAndVersionGoToStandardOutputWithStatusZero) {
  const auto help = parse({"--help"});
  ASSERT_FALSE(help.has_value());
  EXPECT_EQ(help.error().status, 0);
  EXPECT_FALSE(help.error().to_stderr);
  const std::string& text = help.error().text;
  // Along with every option's flags and description, the usage must show the default values
  // "sparkline", 1000 and 400.
  for (const char* expected :
       {"The Ostrel \u2014 Dear ImGui/OpenGL ES hardware rendering with Zero-Copy mmap data access "
        "(local display required)",
        "-f,--fd FD", "-f,--file FILE", "-f,--format FORMAT", "-w,--width WIDTH", "--height HEIGHT",
        "-o,--output OUTPUT", "File descriptor of the memfd containing CSV data",
        "Path to file containing CSV data", "Render format: sparkline, scatter, or points",
        "Width of the render target", "Height of the render target",
        "Output file path (optional, defaults to stdout base64)", "sparkline", "1000", "400",
        "-V,--version"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << "missing '" << expected << "' in\n"
                                                      << text;
  }
  // find returns the first occurrence of each flag, so these checks fix the order of the options
  // in the usage text.
  EXPECT_LT(text.find("--fd"), text.find("--file"));
  EXPECT_LT(text.find("--file"), text.find("--format"));
  EXPECT_LT(text.find("--width"), text.find("--height"));
  EXPECT_LT(text.find("--height"), text.find("--output"));

  for (const char* flag : {"-V", "--version"}) {
    const auto version = parse({flag});
    ASSERT_FALSE(version.has_value());
    EXPECT_EQ(version.error().status, 0);
    EXPECT_FALSE(version.error().to_stderr);
    // The version text must match exactly, including its final line feed.
    EXPECT_EQ(version.error().text, "pimra-lite 0.5.0\n");
  }
  // -h is the short form of --help; only its status is checked.
  EXPECT_EQ(parse({"-h"}).error().status, 0);
}

}  // namespace
}  // namespace pimra
