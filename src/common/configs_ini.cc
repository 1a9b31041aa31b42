#include "common/configs.h"

#include <sys/stat.h>

#include <cerrno>
#include <iostream>
#include <locale>
#include <system_error>
#include <vector>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

namespace dovex::orvo::common {
namespace {

// "global", then the name's part before its first "." (if any), then the name.
std::vector<std::string> SectionsFor(const std::string& name) {
  std::vector<std::string> sections{"global"};
  const auto dot = name.find('.');
  if (dot != std::string::npos) sections.push_back(name.substr(0, dot));
  sections.push_back(name);
  return sections;
}

// Throws ConfigValueError at the first value of section that its option
// rejects, naming the option's range when the value lies outside it; keys
// that name no option are not checked. The values are tried on `scratch`.
// An unsigned option refuses a minus sign, as "config set" does: "-1" would
// wrap to 18446744073709551615.
void CheckSection(Configs* scratch, const boost::property_tree::ptree& tree,
                  const std::string& section, const std::string& path) {
  const auto found = tree.find(section);
  if (found == tree.not_found()) return;
  const auto& table = Configs::ValAttrMap();
  for (const auto& [key, node] : found->second) {
    const std::string& value = node.data();
    if (table.count(key) == 0) continue;
    const auto refuse = [&](const std::string& what) {
      throw ConfigValueError(key, value, "Configs file " + path + ": " + what + " in section [" +
                                             section + "]; nothing applied");
    };
    try {
      scratch->SetRawVal(key, value, Configs::NegativeUnsigned::kRefuse);
    } catch (const ConfigRangeError& e) {
      refuse(e.what());
    } catch (const ConfigSyntaxError& e) {
      refuse(e.what());
    } catch (const std::exception&) {
      refuse("bad value \"" + value + "\" for option " + key);
    }
  }
}

}  // namespace

void Configs::ReadConfFile(const std::string& path, IfMissing if_missing) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) {
    const std::string reason = std::generic_category().message(errno);
    if (if_missing == IfMissing::kThrow) {
      throw ConfigFileError(
          path, "Configs cannot access file: " + path + ": " + reason);
    }
    std::cerr << "Configs cannot access file: " << path << ", maybe not exist"
              << std::endl;
    return;
  }
  boost::property_tree::ptree tree;
  boost::property_tree::read_ini(path, tree, std::locale());

  // All or nothing: check every value that would be applied before applying
  // any, so that a bad value leaves the object as it was.
  const std::vector<std::string> sections = SectionsFor(name);
  Configs scratch(*this);
  for (const auto& section : sections) CheckSection(&scratch, tree, section, path);
  for (const auto& section : sections) ReadSection(tree, section);
}

void Configs::ReadSection(boost::property_tree::ptree tree,
                          std::string section) {
  const auto found = tree.find(section);
  if (found == tree.not_found()) return;
  for (const auto& [key, node] : found->second) {
    SetRawVal(key, node.data(), NegativeUnsigned::kRefuse);
  }
}

}  // namespace dovex::orvo::common
