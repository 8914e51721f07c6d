/*
 * Builds the command-line parser, runs it over argv and turns the outcome into either filled Args
 * or an ArgsExit. Help, all-help and version requests leave with status 0 and their text for
 * standard output; any parse error leaves with status 2, the message and the help for standard
 * error. Options that were not given leave their optional fields empty.
 */
#include "main/args.h"

#include <CLI/CLI.hpp>
#include <sstream>
#include <string_view>

namespace pimra {
namespace {

constexpr const char* kAbout =
    "The Ostrel \u2014 Dear ImGui/OpenGL ES hardware rendering with Zero-Copy mmap data access "
    "(local display required)";

// The letter f is the short form of --fd, --file and --format alike; the parser can hold it
// once, so it belongs to --fd and the help text adds it beside the other two.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_option_name(const CLI::Option* option, bool is_positional) const override {
    const std::string name = CLI::Formatter::make_option_name(option, is_positional);
    if (option->get_name() == "--file" || option->get_name() == "--format") return "-f," + name;
    return name;
  }
};

// Keeps the text after the last slash, so "/usr/bin/tool" gives "tool"; a null or empty argv[0]
// gives the built-in name.
std::string program_name(const char* argv0) {
  if (argv0 == nullptr || *argv0 == '\0') return kProgramName;
  std::string_view path(argv0);
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::expected<Args, ArgsExit> parse_args(int argc, const char* const* argv) {
  // With argc 0 there is no argv[0], so the built-in name is used.
  CLI::App app(kAbout, program_name(argc > 0 ? argv[0] : nullptr));
  app.formatter(std::make_shared<HelpFormatter>());
  app.set_version_flag("-V,--version", std::string(kProgramName) + " " + kVersion);
  // Giving any option twice raises a parse error instead of keeping one of the values.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);

  Args args;
  std::int32_t fd = -1;
  std::string file;
  std::string output;
  auto* fd_option =
      app.add_option("-f,--fd", fd, "File descriptor of the memfd containing CSV data")
          ->type_name("FD");
  auto* file_option =
      app.add_option("--file", file, "Path to file containing CSV data")->type_name("FILE");
  app.add_option("--format", args.format, "Render format: sparkline, scatter, or points")
      ->type_name("FORMAT")
      ->capture_default_str();
  app.add_option("-w,--width", args.width, "Width of the render target")
      ->type_name("WIDTH")
      ->capture_default_str();
  app.add_option("--height", args.height, "Height of the render target")
      ->type_name("HEIGHT")
      ->capture_default_str();
  auto* output_option = app.add_option("-o,--output", output,
                                       "Output file path (optional, defaults to stdout base64)")
                            ->type_name("OUTPUT");

  try {
    std::vector<std::string> rest;
    // CLI11 takes a vector of arguments in reverse order, so argv[1..] is pushed last to first.
    for (int i = argc - 1; i >= 1; --i) rest.emplace_back(argv[i]);
    app.parse(rest);
  } catch (const CLI::CallForHelp&) {
    return std::unexpected(ArgsExit{0, app.help(), false});
  } catch (const CLI::CallForAllHelp&) {
    return std::unexpected(ArgsExit{0, app.help("", CLI::AppFormatMode::All), false});
  } catch (const CLI::CallForVersion& version) {
    return std::unexpected(ArgsExit{0, std::string(version.what()) + "\n", false});
  } catch (const CLI::ParseError& error) {
    std::ostringstream text;
    text << "error: " << error.what() << "\n\n" << app.help();
    return std::unexpected(ArgsExit{2, text.str(), true});
  }
  // count() tells a given option from its placeholder, so an absent --fd stays empty rather than
  // becoming -1.
  if (fd_option->count() > 0) args.fd = fd;
  if (file_option->count() > 0) args.file = file;
  if (output_option->count() > 0) args.output = output;
  return args;
}

}  // namespace pimra
