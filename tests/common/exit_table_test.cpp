// The README's table of exit statuses is written from common/frame/exit_status.h:
// every status named there has its row, every row a name, and each row
// opens with the first words of the name's own description.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// status -> the first words of each description in exit_status.h (up to the
// first ':', '(', ';' or '.', a leading "<program> only: " left out).
std::multimap<int, std::string> header_statuses(const std::string& header) {
  std::multimap<int, std::string> statuses;
  std::istringstream lines(header);
  std::string line, comment;
  while (std::getline(lines, line)) {
    if (line.rfind("// ", 0) == 0) {
      comment += line.substr(3) + " ";
      continue;
    }
    size_t eq = line.find(" = ");
    if (line.rfind("constexpr int kExit", 0) == 0 && eq != std::string::npos) {
      if (size_t only = comment.find(" only: "); only != std::string::npos && only == comment.find(' '))
        comment = comment.substr(only + 7);
      std::string words = comment.substr(0, comment.find_first_of(":(;."));
      while (!words.empty() && words.back() == ' ') words.pop_back();
      if (!words.empty()) words[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(words[0])));
      statuses.emplace(std::stoi(line.substr(eq + 3)), words);
    }
    comment.clear();
  }
  return statuses;
}

// status -> meaning, from the rows "| <n> | <meaning> |" of the README's table.
std::map<int, std::string> readme_statuses(const std::string& readme) {
  std::map<int, std::string> rows;
  size_t at = readme.find("One table for the whole suite");
  std::istringstream lines(at == std::string::npos ? std::string() : readme.substr(at));
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    if (line.empty() && !rows.empty()) break;
    if (line.size() > 2 && line[0] == '|' && std::isdigit(static_cast<unsigned char>(line[2])))
      rows[std::stoi(line.substr(2))] = line.substr(line.find('|', 2) + 2);
  }
  return rows;
}

TEST(ExitStatuses, ReadmeTableMatchesTheHeader) {
  std::multimap<int, std::string> named = header_statuses(read_text(KV_SOURCE_DIR "/common/frame/exit_status.h"));
  std::map<int, std::string> rows = readme_statuses(read_text(KV_SOURCE_DIR "/README.md"));
  ASSERT_FALSE(named.empty());
  ASSERT_FALSE(rows.empty());
  std::set<int> named_values, row_values;
  for (const auto& [status, words] : named) {
    named_values.insert(status);
    ASSERT_TRUE(rows.count(status)) << "no README row for status " << status;
    EXPECT_NE(rows[status].find(words), std::string::npos)
        << "README row " << status << " does not say \"" << words << "\"";
  }
  for (const auto& row : rows) row_values.insert(row.first);
  EXPECT_EQ(named_values, row_values);
}

}  // namespace
