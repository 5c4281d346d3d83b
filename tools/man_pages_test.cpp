// The manual pages held to the programs: each program's page documents every option that the
// program's own usage text lists, and no option that the program refuses; dravlik(1) documents
// every proxy scheme that the HTTP client takes, and none that it refuses; the pages made for
// installation carry the project's version in their footer. The options come from running the
// programs for their usage, and the schemes from the client's own list, so that a change in
// either that the pages miss fails here.

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http/http.h"
#include "platform/testsupport/testsupport.h"

namespace {

using platform::testsupport::ReadFile;
using platform::testsupport::TempDir;

struct ToolRun {
  int status = -1;
  std::string out, err;
};

// Runs `program arg` in a fresh working directory (the probe takes its instance lock there
// before it reads its options), with nothing on standard input.
ToolRun RunTool(const std::string& program, const std::string& arg) {
  TempDir dir;
  std::string cmd = "cd '" + dir.Path() + "' && '" + program + "' " + arg + " >'" +
                    dir.File("out") + "' 2>'" + dir.File("err") + "' </dev/null";
  int raw = std::system(cmd.c_str());
  ToolRun r;
  if (WIFEXITED(raw)) r.status = WEXITSTATUS(raw);
  r.out = ReadFile(dir.File("out"));
  r.err = ReadFile(dir.File("err"));
  return r;
}

// The options a usage text lists: every line that starts with two blanks and a dash, taken up
// to the first blank ("  -itv duration", "  --format text|json|prometheus").
std::set<std::string> UsageOptions(const std::string& usage) {
  std::set<std::string> options;
  std::istringstream in(usage);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("  -")) continue;
    std::string name = line.substr(2, line.find(' ', 2) - 2);
    options.insert(name);
  }
  return options;
}

// A line of roff source as it reads: the escapes these pages use turned into their characters,
// font changes dropped.
std::string Plain(std::string_view line) {
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '\\' || i + 1 == line.size()) {
      out += line[i];
      continue;
    }
    const char next = line[++i];
    switch (next) {
      case '-':
        out += '-';
        break;
      case 'e':
        out += '\\';
        break;
      case '&':  // a zero-width character
        break;
      case 'f':  // \fB, \fI, \fR, \fP
        ++i;
        break;
      case '(': {  // \(dq, \(aq
        std::string_view name = line.substr(i + 1, 2);
        out += name == "dq" ? "\"" : name == "aq" ? "'" : "?";
        i += 2;
        break;
      }
      default:
        out += '\\';
        out += next;
    }
  }
  return out;
}

// The lines of the page's section `name`: from its .SH line to the next one.
std::vector<std::string> Section(const std::string& page, std::string_view name) {
  std::vector<std::string> lines;
  std::istringstream in(page);
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(".SH ")) {
      inside = Plain(line.substr(4)) == name;
      continue;
    }
    if (inside) lines.push_back(line);
  }
  return lines;
}

// The words of the section's tags: the line after each .TP, without its macro, split at blanks,
// commas and quotes (".BR \-h \", \" \-help" gives -h and -help).
std::set<std::string> TagWords(const std::vector<std::string>& section) {
  std::set<std::string> words;
  for (size_t i = 0; i + 1 < section.size(); ++i) {
    if (section[i] != ".TP") continue;
    std::string tag = section[i + 1];
    if (tag.starts_with('.')) tag = tag.substr(std::min(tag.find(' '), tag.size()));
    std::string word;
    for (char c : Plain(tag) + " ") {
      if (c == ' ' || c == ',' || c == '"') {
        if (!word.empty()) words.insert(word);
        word.clear();
      } else {
        word += c;
      }
    }
  }
  return words;
}

std::string SourcePage(std::string_view name) {
  return ReadFile(std::string(DRAVLIK_SOURCE_DIR) + "/man/" + std::string(name));
}

struct Program {
  std::string page;
  std::string binary;
  std::string help;    // the option that prints the usage
  bool usageOnStdout;  // else on standard error
};

void PrintTo(const Program& p, std::ostream* os) { *os << p.page; }

class ManPageOptions : public ::testing::TestWithParam<Program> {};

TEST_P(ManPageOptions, DocumentEveryOptionOfTheUsageTextAndNoOther) {
  const Program& p = GetParam();
  ToolRun help = RunTool(p.binary, p.help);
  ASSERT_EQ(help.status, 0) << help.err;
  const std::set<std::string> usage = UsageOptions(p.usageOnStdout ? help.out : help.err);
  ASSERT_GE(usage.size(), 5u) << "no options read from the usage text:\n"
                              << help.out << help.err;

  const std::string page = SourcePage(p.page);
  ASSERT_FALSE(page.empty()) << p.page;
  const std::set<std::string> documented = TagWords(Section(page, "OPTIONS"));
  for (const std::string& option : usage) {
    EXPECT_TRUE(documented.count(option)) << p.page << " has no entry under OPTIONS for "
                                          << option << ", which " << p.binary << " "
                                          << p.help << " lists";
  }
  // An entry the usage text does not list must still be taken by the program: the help
  // options are, and print the usage like the one above.
  for (const std::string& word : documented) {
    if (!word.starts_with('-') || usage.count(word)) continue;
    ToolRun r = RunTool(p.binary, word);
    EXPECT_EQ(r.status, 0) << p.page << " documents " << word
                           << ", which the program refuses:\n" << r.err;
    if (r.status == 0) {
      EXPECT_EQ(r.out + r.err, help.out + help.err) << p.page << ": " << word;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pages, ManPageOptions,
    ::testing::Values(Program{"dravlik.1", DRAVLIK_BINARY, "-h", false},
                      Program{"dravlik-report.1", DRAVLIK_REPORT_BINARY, "--help", true}),
    [](const auto& info) { return info.index == 0 ? "dravlik" : "dravlik_report"; });

TEST(ManPage, DravlikNamesEveryProxySchemeOfTheClientAndNoOther) {
  const std::string page = SourcePage("dravlik.1");
  ASSERT_FALSE(page.empty());
  const std::set<std::string> tags = TagWords(Section(page, "ENVIRONMENT"));
  std::set<std::string> accepted;
  for (std::string_view scheme : platform::http::kProxySchemes) {
    accepted.insert(std::string(scheme) + "://");
  }
  ASSERT_FALSE(accepted.empty());
  for (const std::string& scheme : accepted) {
    EXPECT_TRUE(tags.count(scheme)) << "dravlik.1 has no entry under ENVIRONMENT for " << scheme
                                    << " proxies, which the client takes";
  }
  for (const std::string& word : tags) {
    if (word.ends_with("://")) {
      EXPECT_TRUE(accepted.count(word)) << "dravlik.1 documents " << word
                                        << " proxies, which the client refuses";
    }
  }
}

// The quoted fields of the page's .TH line (title and section are not quoted).
std::vector<std::string> THFields(const std::string& page) {
  std::string th = page.substr(0, page.find('\n'));
  std::vector<std::string> fields;
  for (size_t open = th.find('"'); open != std::string::npos; open = th.find('"', open)) {
    size_t close = th.find('"', open + 1);
    if (close == std::string::npos) break;
    fields.push_back(th.substr(open + 1, close - open - 1));
    open = close + 1;
  }
  return fields;
}

class InstalledPage : public ::testing::TestWithParam<std::string> {};

TEST_P(InstalledPage, CarriesTheProjectVersionAndIsTheSourceOtherwise) {
  const std::string name = GetParam();
  const std::string built = ReadFile(std::string(DRAVLIK_MAN_BUILD_DIR) + "/" + name);
  ASSERT_TRUE(built.starts_with(".TH ")) << "no page made for installation: " << name;
  const std::vector<std::string> fields = THFields(built);
  ASSERT_EQ(fields.size(), 3u) << built.substr(0, built.find('\n'));
  // date, source (the footer's left side), manual
  EXPECT_EQ(fields[1], std::string("dravlik ") + DRAVLIK_VERSION);

  // configure_file fills in the version and nothing else: line by line, the source page with
  // the version in place of its placeholder.
  std::string expected = SourcePage(name);
  const std::string placeholder = "@PROJECT_VERSION@";
  for (size_t at; (at = expected.find(placeholder)) != std::string::npos;) {
    expected.replace(at, placeholder.size(), DRAVLIK_VERSION);
  }
  std::istringstream builtLines(built), expectedLines(expected);
  std::string got, want;
  for (int line = 1; std::getline(expectedLines, want); ++line) {
    const bool more = static_cast<bool>(std::getline(builtLines, got));
    ASSERT_TRUE(more && got == want)
        << name << " line " << line << ": made for installation " << (more ? got : "(none)")
        << ", in the source " << want << " (build again after changing a page)";
  }
  EXPECT_FALSE(std::getline(builtLines, got)) << name << ": more lines than the source";
}

INSTANTIATE_TEST_SUITE_P(Pages, InstalledPage,
                         ::testing::Values("dravlik.1", "dravlik-report.1"),
                         [](const auto& info) {
                           return info.index == 0 ? "dravlik" : "dravlik_report";
                         });

}  // namespace
