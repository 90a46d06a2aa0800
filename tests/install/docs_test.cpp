// The manual pages and docs/ are written by hand: these tests hold them to
// the programs. Each page's OPTIONS list is the options the program's --help
// names, no more and no fewer, and docs/<program>.md names each of them; the
// exit statuses a manual page lists are those its docs page gives, and all
// are statuses of common/frame/exit_status.h.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "fixtures.h"
#include "runner.h"

using namespace kvt;

namespace {

std::string source_text(const std::string& name) {
  std::ifstream in(std::string(KV_SOURCE_DIR) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string joined(const std::set<std::string>& items) {
  std::string out;
  for (const std::string& i : items) out += (out.empty() ? "" : " ") + i;
  return out;
}

std::string joined(const std::set<int>& items) {
  std::string out;
  for (int i : items) out += (out.empty() ? "" : " ") + std::to_string(i);
  return out;
}

// The lines of a roff section, from ".SH NAME" to the next ".SH".
std::vector<std::string> section(const std::string& page, const std::string& name) {
  std::vector<std::string> lines;
  std::istringstream in(page);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.starts_with(".SH ")) {
      std::string title = line.substr(4);
      if (title.size() > 1 && title.front() == '"') title = title.substr(1, title.size() - 2);
      inside = title == name;
      continue;
    }
    if (inside) lines.push_back(line);
  }
  return lines;
}

// The tag lines of a section's .TP entries.
std::vector<std::string> tags(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (size_t i = 0; i + 1 < lines.size(); ++i)
    if (lines[i] == ".TP") out.push_back(lines[i + 1]);
  return out;
}

// Options named in text: "-q", "-kd" (a trailing "xx" value left out),
// "--version", "-?"; not words like "-options" of the old usage lines.
std::set<std::string> options_in(std::string text) {
  std::set<std::string> found;
  static const std::regex option(R"((^|[\s\[|,(])(--?[A-Za-z?][A-Za-z]*))");
  for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it) {
    std::string o = (*it)[2];
    if (o.size() > 3 && o.ends_with("xx")) o.resize(o.size() - 2);
    if (o == "-options") continue;
    // A placeholder such as FROM[-TO] of a usage line, not an option.
    if (o.size() > 2 && o[1] != '-' && std::all_of(o.begin() + 1, o.end(), [](char c) { return std::isupper(c); }))
      continue;
    found.insert(o);
  }
  return found;
}

// The options of a manual page's OPTIONS section (roff's "\-" as "-").
std::set<std::string> man_options(const std::string& page) {
  std::string text;
  for (std::string tag : tags(section(page, "OPTIONS"))) {
    for (size_t at; (at = tag.find("\\-")) != std::string::npos;) tag.replace(at, 2, "-");
    text += tag.substr(tag.find(' ') + 1) + "\n";
  }
  std::set<std::string> found = options_in(text);
  found.erase("--");  // kvnightly's end of options: in --help as text
  return found;
}

// The statuses of a manual page's EXIT STATUS section.
std::set<int> man_statuses(const std::string& page) {
  std::set<int> found;
  for (const std::string& tag : tags(section(page, "EXIT STATUS")))
    if (tag.size() == 4 && tag.starts_with(".B ") && std::isdigit(static_cast<unsigned char>(tag[3])))
      found.insert(tag[3] - '0');
  return found;
}

// The statuses a docs page gives: table cells "| N |" or "| N, ..." and the
// words "status N".
std::set<int> doc_statuses(const std::string& doc) {
  std::set<int> found;
  static const std::regex status(R"((\| ([0-9])(,| \|))|(status ([0-9])\b))");
  for (std::sregex_iterator it(doc.begin(), doc.end(), status), end; it != end; ++it)
    found.insert(std::stoi((*it)[2].matched ? (*it)[2].str() : (*it)[5].str()));
  return found;
}

// The values of common/frame/exit_status.h.
std::set<int> header_statuses() {
  std::set<int> found;
  static const std::regex value(R"(constexpr int kExit\w+ = ([0-9]+);)");
  std::string header = source_text("common/frame/exit_status.h");
  for (std::sregex_iterator it(header.begin(), header.end(), value), end; it != end; ++it)
    found.insert(std::stoi((*it)[1]));
  return found;
}

// True when `text` names option `o` as a word of its own (in code, a
// usage line or a table), not as part of a longer option.
bool names_option(const std::string& text, const std::string& o) {
  for (size_t at = text.find(o); at != std::string::npos; at = text.find(o, at + 1)) {
    bool starts = at == 0 || std::string_view(" \t\n`[(|").find(text[at - 1]) != std::string_view::npos;
    size_t end = at + o.size();
    bool ends = end == text.size() || !std::isalpha(static_cast<unsigned char>(text[end]));
    if (starts && ends) return true;
  }
  return false;
}

struct Program {
  const char* name;
  const char* doc;
};
const Program kPrograms[] = {
    {"kvprune2", "kvprune2"}, {"kvcrunch2", "kvcrunch2"}, {"kvthread2", "kvthread2"}, {"kvrepair", "kvrepair"},
    {"kvcalls", "kvcalls"},   {"kvhours", "kvhours"},     {"kvquips", "kvquips"},     {"kvconv1", "kvconv"},
    {"kvconv2", "kvconv"},    {"kvconv3", "kvconv"},      {"kvcheck", "kvcheck"},     {"kvmsg", "kvmsg"},
    {"kvnightly", "kvnightly"},
};

}  // namespace

TEST(Docs, OptionListsAreTheOptionsOfEachProgramsHelp) {
  for (const Program& p : kPrograms) {
    TempDir tmp;
    RunResult help = run_tool(p.name, tmp.path, {"--help"});
    ASSERT_EQ(help.status, 0) << p.name;
    // The options of the usage lines (the first, and those that go on with
    // the program's name) and of the lines that open with an option.
    std::string option_lines;
    std::istringstream lines(help.out);
    for (std::string line; std::getline(lines, line);) {
      size_t first = line.find_first_not_of(" \t");
      if (first == std::string::npos) continue;
      if (line.starts_with("Usage") || line[first] == '-' || line.compare(first, std::strlen(p.name) + 1,
                                                                           std::string(p.name) + " ") == 0)
        option_lines += line + "\n";
    }
    std::set<std::string> helped = options_in(option_lines);
    EXPECT_TRUE(helped.count("--help") && helped.count("--version")) << p.name << ": " << help.out;
    std::string page = source_text(std::string("man/") + p.name + ".1");
    ASSERT_FALSE(page.empty()) << p.name;
    EXPECT_EQ(joined(man_options(page)), joined(helped)) << "man/" << p.name << ".1 OPTIONS against --help";
    std::string doc = source_text(std::string("docs/") + p.doc + ".md");
    for (const std::string& o : helped)
      EXPECT_TRUE(names_option(doc, o)) << "docs/" << p.doc << ".md does not name " << o;
  }
}

TEST(Docs, StatusTablesAgreeWithEachOtherAndTheHeader) {
  const std::set<int> defined = header_statuses();
  ASSERT_FALSE(defined.empty());
  std::map<std::string, std::set<int>> by_doc;
  for (const Program& p : kPrograms) {
    std::set<int> listed = man_statuses(source_text(std::string("man/") + p.name + ".1"));
    EXPECT_FALSE(listed.empty()) << p.name;
    for (int s : listed) EXPECT_TRUE(defined.count(s)) << "man/" << p.name << ".1 lists status " << s;
    by_doc[p.doc].insert(listed.begin(), listed.end());
  }
  // A docs page gives the statuses of its manual pages (the converters
  // share one page).
  for (const auto& [doc, listed] : by_doc) {
    std::set<int> given = doc_statuses(source_text("docs/" + doc + ".md"));
    EXPECT_EQ(joined(given), joined(listed)) << "docs/" << doc << ".md against its manual pages' EXIT STATUS";
  }
}
