/*
 * Runs the server's own readers over a set of options and turns what they log into a list of
 * problems. CheckConfiguration points the log sink at a Collector, and the WARN and ERROR lines
 * logged from then on become entries under the file name the collector holds at that moment, so
 * the name has to be set before each reader runs. The helpers that load the module and parse XML
 * and JSON add or return their findings directly. The resource files are read before the object
 * cache, because cache entries are looked up in the resource. RunConfigurationCheck prints the
 * list and turns it into an exit code.
 */
#include "server/config_check.h"

#include <dirent.h>
#include <dlfcn.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>

#include "base/log.h"
#include "base/whole_file.h"
#include "interface/i_logic_event.h"
#include "logic/console/console_access.h"
#include "rapidxml/rapidxml.hpp"
#include "server/objects/class_set.h"
#include "server/objects/resource.h"
#include "server/objects/xml_parse.h"
#include "server/services/orderid.h"
#include "server/workshop.h"
#include "server/writer/cache_path.h"

namespace {

// Stands in for a module that could not be loaded, so the other files are
// still checked. Never called: the check starts nothing.
class CNoLogic final : public ILogicEvent {
 public:
  void OnStart(ILogicCore*) override {}
  void OnClientMsg(ILogicCore*, int, const char*, int) override {}
  void OnClientAccept(ILogicCore*, int, const char*, int) override {}
  void OnClientClose(ILogicCore*, int, const char*, int) override {}
  void OnLineLoaded(ILogicCore*, int) override {}
  void OnServerConnect(ILogicCore*, int, const char*, int, bool) override {}
  void OnHttpGet(ILogicCore*, const char*, bool, const char*) override {}
  void OnHttpPost(ILogicCore*, const char*, bool, const char*) override {}
  void OnObjectRestored(ILogicCore*, int, const char*) override {}
  void OnCustomMsg(ILogicCore*, unsigned, const char*) override {}
};

// Collects the WARN and ERROR lines of the server's own readers as the
// problems of the file being read.
struct Collector {
  // Not owned: the vector of the running CheckConfiguration, which must live as long as the sink
  // is set.
  std::vector<std::string>* problems;
  std::string file;
};

// The log sink; `context` is the Collector given to SetLogSink. Lines of other levels are dropped,
// so only warnings and errors count as problems.
void CollectLine(void* context, const char* line) {
  auto* collector = static_cast<Collector*>(context);
  const bool counts = std::strncmp(line, "WARN, ", 6) == 0 || std::strncmp(line, "ERROR, ", 7) == 0;
  if (!counts) return;
  // "<LEVEL>, (<function>) <text> <source>:<line>": the text is the finding.
  std::string text = line;
  // With file "x.ini", the line "WARN, (F) bad key a.cpp:12" first loses all up to the first ") ",
  // then all from the last space, and is stored as "x.ini: bad key".
  const size_t open = text.find(") ");
  if (open != std::string::npos) text.erase(0, open + 2);
  const size_t source = text.rfind(' ');
  if (source != std::string::npos) text.erase(source);
  collector->problems->push_back(collector->file + ": " + text);
}

// The result keeps its trailing slash, so a file name can be appended as it is: "/opt/w/server"
// gives "/opt/w/", and a bare "server" gives "./".
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

std::string ExecutableDir(const WorkshopOptions& options) {
  if (!options.executable_path.empty()) return DirectoryOf(options.executable_path);
  char buffer[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the returned length. On
  // failure the current directory is used.
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  return n > 0 ? DirectoryOf(std::string(buffer, static_cast<size_t>(n))) : std::string("./");
}

// What a start does with the module, up to the object it hands out.
ILogicEvent* LoadModule(const std::string& path, std::vector<std::string>* problems) {
  // RTLD_NOW resolves the module's functions at load, so an undefined one is reported here and not
  // at its first call. The handle stays open because the code of the returned object lives in the
  // module.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    problems->push_back(path + ": cannot be loaded: " + dlerror());
    return nullptr;
  }
  // Clears any earlier error, so that the dlerror after dlsym speaks of this lookup alone.
  dlerror();
  void* symbol = dlsym(handle, "GetLogicEvent");
  const char* error = dlerror();
  if (symbol == nullptr || error != nullptr) {
    problems->push_back(path + ": has no GetLogicEvent: " + (error ? error : "symbol is null"));
    return nullptr;
  }
  ILogicEvent* logic = reinterpret_cast<GetLogicEventFunc>(symbol)();
  if (logic == nullptr) problems->push_back(path + ": GetLogicEvent gave no module object");
  return logic;
}

int LineOf(const std::vector<char>& text, size_t offset) {
  offset = std::min(offset, text.size());
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + offset, '\n'));
}

// Every *.xml below `dir`, relative to it, sorted.
void ListXml(const std::string& dir, const std::string& prefix, std::vector<std::string>* out) {
  // `prefix` is empty or ends in a slash. A directory that cannot be opened adds nothing to the
  // list and is not reported here.
  DIR* listing = opendir((dir + "/" + prefix).c_str());
  if (listing == nullptr) return;
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    // Skipping dot names leaves out hidden files and also "." and "..", which would make the
    // recursion endless.
    if (name.empty() || name[0] == '.') continue;
    const std::string relative = prefix + name;
    struct stat st;
    // stat follows symbolic links, so a link to a directory is walked like one; an entry that
    // cannot be examined, such as a dangling link, is passed over.
    if (stat((dir + "/" + relative).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      ListXml(dir, relative + "/", out);
    } else if (name.size() > 4 && name.compare(name.size() - 4, 4, ".xml") == 0) {
      out->push_back(relative);
    }
  }
  closedir(listing);
  // readdir gives no fixed order; sorting keeps the report the same from run to run. The outermost
  // call sorts last, over the names from all levels.
  std::sort(out->begin(), out->end());
}

// The parser's refusal with the line it stopped at; empty when well-formed.
std::string XmlProblem(const std::string& path) {
  std::vector<char> text;
  if (!CResource::ReadFile(path.c_str(), &text))
    return std::string("cannot be read: ") + std::strerror(errno);
  std::vector<char> parsed = text;  // the parser cuts its copy up
  try {
    rapidxml::xml_document<char> doc;
    ParseXml(parsed.data(), &doc);
    // Parsing can succeed and still leave a document without a node.
    if (doc.first_node() == nullptr) return "holds no element";
  } catch (const rapidxml::parse_error& e) {
    const char* where = e.where<char>();
    const bool inside = where >= parsed.data() && where <= parsed.data() + parsed.size();
    const size_t offset = inside ? static_cast<size_t>(where - parsed.data()) : 0;
    return "line " + std::to_string(LineOf(text, offset)) + ": " + e.what();
  }
  return "";
}

// jsoncpp's first complaint ("line L, column C: ..."); empty for an object.
std::string JsonProblem(const std::string& text) {
  Json::CharReaderBuilder builder;
  Json::Value root;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) {
    // "* Line 1, Column 30\n  Missing '}' ...\n"
    std::string first = errors;
    if (first.rfind("* ", 0) == 0) first.erase(0, 2);
    for (char& c : first) {
      if (c == '\n') c = ' ';
    }
    while (first.find("  ") != std::string::npos) first.replace(first.find("  "), 2, " ");
    while (!first.empty() && first.back() == ' ') first.pop_back();
    return first;
  }
  // An array or a plain value is well-formed JSON too, but CheckCache looks up a member by name,
  // which jsoncpp permits only on an object or null.
  if (!root.isObject()) return "is not a JSON object";
  return "";
}

bool IsNumber(const std::string& text) {
  // At most nine digits, so an accepted number is 999999999 at the largest and fits a 32-bit int.
  // Signs and spaces are refused.
  return !text.empty() && text.size() < 10 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void CheckCache(const std::string& root, CResource& resource, std::vector<std::string>* problems) {
  const std::string cache = CacheRootDir(root);
  DIR* lines = opendir(cache.c_str());
  if (lines == nullptr) {
    // A cache directory that does not exist is no problem; one that exists but cannot be opened
    // is.
    if (errno != ENOENT) problems->push_back(cache + ": cannot be read: " + std::strerror(errno));
    return;
  }
  std::vector<std::string> line_names;
  while (const dirent* entry = readdir(lines)) {
    if (entry->d_name[0] != '.') line_names.push_back(entry->d_name);
  }
  closedir(lines);
  std::sort(line_names.begin(), line_names.end());
  for (const std::string& line : line_names) {
    const std::string dir = cache + "/" + line;
    if (!IsNumber(line)) {
      problems->push_back(dir + ": not a line id; the server never reads it");
      continue;
    }
    DIR* objects = opendir(dir.c_str());
    // Passed over without a problem, for example a plain file whose name is a number.
    if (objects == nullptr) continue;
    std::vector<std::string> names;
    while (const dirent* entry = readdir(objects)) {
      if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    }
    closedir(objects);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const std::string path = dir + "/" + name;
      std::string text;
      if (!ReadWholeFile(path, &text)) {
        problems->push_back(path + ": cannot be read: " + std::strerror(errno));
        continue;
      }
      const std::string problem = JsonProblem(text);
      if (!problem.empty()) {
        problems->push_back(path + ": " + problem);
        continue;
      }
      // JsonProblem hands back only a text, so the document is parsed a second time for its
      // content. The errors are ignored because the same text has just passed.
      Json::Value doc;
      Json::CharReaderBuilder builder;
      std::istringstream in(text);
      std::string ignored;
      Json::parseFromStream(builder, in, &doc, &ignored);
      const Json::Value& config = doc["ENGINE_CONFIG"];
      // A missing member reads as null and is therefore reported here as well.
      if (!config.isString()) {
        problems->push_back(path + ": ENGINE_CONFIG is not a text");
      } else if (!resource.GetResourcePath().empty() &&
                 resource.GetObjectConfig(config.asCString()) == nullptr) {
        problems->push_back(path +
                            ": ENGINE_CONFIG names no configuration of the resource "
                            "directory: " +
                            config.asString());
      }
    }
  }
}

}  // namespace

std::vector<std::string> CheckConfiguration(const WorkshopOptions& given) {
  std::vector<std::string> problems;
  Collector collector{&problems, ""};
  // The sink holds a pointer to the local collector, so it has to be taken out again before this
  // function returns.
  SetLogSink(CollectLine, &collector);

  const std::string module = ExecutableDir(given) + CWorkshop::kLogicModuleFile;
  collector.file = module;
  ILogicEvent* logic = LoadModule(module, &problems);
  // Static, so it outlives the server that is given its address.
  static CNoLogic no_logic;

  WorkshopOptions options = given;
  // Keeps the server from putting its own log sink in the place of CollectLine.
  options.install_log_sink = false;
  CWorkshop server(logic != nullptr ? logic : &no_logic, options);

  // The INI file; its problems are those of the file, whose path Init
  // works out.
  const size_t before_ini = problems.size();
  // While Init runs the name is empty, so a finding is stored as ": bad key". The loop below puts
  // the path in front, giving "workshop.ini: bad key". It starts at before_ini so that the
  // module's problems keep their own names.
  collector.file = "";
  server.Init();
  collector.file = server.config().ini_path.empty() ? "workshop.ini" : server.config().ini_path;
  for (size_t i = before_ini; i < problems.size(); ++i) problems[i].insert(0, collector.file);

  // The console's accounts, as the console reads them at its start.
  const std::string users = server.ConfigValue("console", "users");
  if (!users.empty()) {
    // A relative path is taken from the configuration directory, not from the working directory.
    const std::string path = users[0] == '/' ? users : server.ConfigDir() + users;
    std::string text, error;
    CConsoleAccess accounts;
    if (!ReadWholeFile(path, &text)) {
      problems.push_back(path + ": can not read the users file ([console] users)");
    } else if (!accounts.ParseUsers(text, &error)) {
      problems.push_back(path + ": " + error);
    } else if (accounts.account_count() == 0) {
      problems.push_back(path + ": the users file has no accounts; no one can log in");
    }
  }

  const std::string resource = server.GetResource().GetResourcePath();
  if (!resource.empty()) {
    struct stat st;
    if (stat(resource.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      // collector.file still holds the INI file's name here, so the problem is listed under the
      // file that has the setting.
      problems.push_back(collector.file + ": [resource] path is no directory: " + resource);
    } else {
      // Every XML file of the directory must parse; the class definitions
      // must load; the others are object configurations, each with an ID.
      std::vector<std::string> files;
      ListXml(resource, "", &files);
      // Files whose XML problem is already listed. The readers below skip them, so that one fault
      // is not reported twice.
      std::set<std::string> refused;
      for (const std::string& file : files) {
        const std::string problem = XmlProblem(resource + "/" + file);
        if (problem.empty()) continue;
        problems.push_back(resource + "/" + file + ": " + problem);
        refused.insert(file);
      }
      collector.file = resource + "/class_define.xml";
      // A missing class_define.xml is not in `refused`, so InitLogicClass still runs and anything
      // it logs about the file is collected.
      if (refused.count("class_define.xml") == 0) server.InitLogicClass();
      std::set<std::string> class_files = {"class_define.xml"};
      for (const std::string& file : files) {
        // A class file lists properties by Name, never an ID.
        std::vector<char> text;
        if (refused.count(file) != 0 ||
            !CResource::ReadFile((resource + "/" + file).c_str(), &text)) {
          continue;
        }
        // A plain text search: either marker, wherever it stands in the file, makes it a class
        // file, and it is then not loaded as an object configuration.
        if (std::strstr(text.data(), "<classes") != nullptr ||
            std::strstr(text.data(), "DataType=") != nullptr) {
          class_files.insert(file);
        }
      }
      for (const std::string& file : files) {
        if (refused.count(file) != 0 || class_files.count(file) != 0) continue;
        collector.file = resource + "/" + file;
        // Takes the path relative to the resource directory, as ListXml gave it. The result is not
        // looked at; the findings are the lines it logs.
        server.GetResource().LoadObjectConfig(file.c_str());
      }
    }
  }

  // Order.file, as the start reads it.
  COrderId order_ids;
  order_ids.SetRoot(options.data_root);
  collector.file = options.data_root + "/order_id/Order.file";
  std::string order_text;
  if (ReadWholeFile(collector.file, &order_text)) {
    const std::string problem = JsonProblem(order_text);
    if (!problem.empty()) {
      problems.push_back(collector.file + ": " + problem);
    } else {
      // Reached only with a well-formed object, so a syntax error is listed once, with its
      // position, and Init adds what it finds in the content.
      order_ids.Init();
    }
  } else if (errno != ENOENT) {
    // The file is there but could not be read: Init meets the same obstacle, and what it logs
    // becomes the problem. A missing file is accepted.
    order_ids.Init();
  }

  // A cache file's configuration is looked up only in a resource directory
  // that was named.
  collector.file = CacheRootDir(options.data_root);
  CheckCache(options.data_root, server.GetResource(), &problems);
  // From here on nothing refers to the local collector. What the destructors of the server and of
  // order_ids log comes later and is not counted.
  SetLogSink(nullptr, nullptr);
  return problems;
}

int RunConfigurationCheck(const WorkshopOptions& options, std::FILE* out, std::FILE* err) {
  const std::vector<std::string> problems = CheckConfiguration(options);
  if (problems.empty()) {
    std::fputs("configuration ok\n", out);
    return 0;
  }
  for (const std::string& problem : problems) std::fprintf(err, "%s\n", problem.c_str());
  // The count comes last, after the problems: "configuration has 1 problem" or "configuration has
  // 2 problems".
  std::fprintf(err, "configuration has %zu problem%s\n", problems.size(),
               problems.size() == 1 ? "" : "s");
  return 2;
}
