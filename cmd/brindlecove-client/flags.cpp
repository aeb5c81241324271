/*
 * Implements FlagSet. Each registration appends a heap-allocated Flag that owns its value cell,
 * and returns a pointer to that cell, so parsing writes straight into storage the caller already
 * holds. Parse copies the arguments and calls ParseOne until it reports the end, keeping the
 * unconsumed tail in rest_. ParseOne sets the outcome only on help or error, so kOk stays the
 * default. Set converts text according to the flag's kind, and PrintUsage lists one entry for each
 * name, in sorted order.
 */
#include "cmd/brindlecove-client/flags.hpp"

#include <algorithm>

#include "internal/base/error.hpp"
#include "internal/base/text.hpp"

namespace brindlecove::cli {

// Flags sit behind unique_ptr, so the returned reference and the value pointers stay valid as
// later registrations grow flags_; a repeated name appends a new entry rather than replacing the
// old one.
FlagSet::Flag& FlagSet::Add(const std::string& name, Kind kind, const std::string& usage, std::string defText) {
  auto f = std::make_unique<Flag>();
  f->name = name;
  f->usage = usage;
  f->kind = kind;
  f->defText = std::move(defText);
  flags_.push_back(std::move(f));
  return *flags_.back();
}

std::string* FlagSet::String(const std::string& name, const std::string& def, const std::string& usage) {
  Flag& f = Add(name, Kind::kString, usage, def);
  f.s = std::make_unique<std::string>(def);
  return f.s.get();
}

bool* FlagSet::Bool(const std::string& name, bool def, const std::string& usage) {
  Flag& f = Add(name, Kind::kBool, usage, def ? "true" : "false");
  f.b = std::make_unique<bool>(def);
  return f.b.get();
}

std::chrono::nanoseconds* FlagSet::Duration(const std::string& name, std::chrono::nanoseconds def,
                                            const std::string& usage) {
  Flag& f = Add(name, Kind::kDuration, usage, base::FormatDuration(def));
  f.d = std::make_unique<std::chrono::nanoseconds>(def);
  return f.d.get();
}

FlagSet::Flag* FlagSet::Find(const std::string& name) {
  // The last registration of a name wins, like a map keyed by name.
  for (auto it = flags_.rbegin(); it != flags_.rend(); ++it)
    if ((*it)->name == name) return it->get();
  return nullptr;
}

// On a parse failure the old value is kept and false is returned.
bool FlagSet::Set(Flag& f, const std::string& value) {
  switch (f.kind) {
    case Kind::kString:
      *f.s = value;
      return true;
    case Kind::kBool: {
      auto v = base::ParseBool(value);
      if (!v) return false;
      *f.b = *v;
      return true;
    }
    case Kind::kDuration: {
      // A duration needs a unit: "1m30s" and "0" parse, but "10" and "soon" fail.
      auto v = base::ParseDuration(value);
      if (!v) return false;
      *f.d = *v;
      return true;
    }
  }
  // Reached only for a kind outside the enum.
  return false;
}

// The message comes first and the usage follows, both on out.
void FlagSet::Fail(std::ostream& out, const std::string& message) const {
  out << message << "\n";
  PrintUsage(out);
}

bool FlagSet::ParseOne(std::vector<std::string>& args, std::ostream& out, Outcome* outcome) {
  // An empty list, a lone "-" or a word without a leading '-' ends parsing and stays in the
  // remaining arguments.
  if (args.empty()) return false;
  const std::string s = args.front();
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    // "--" itself is consumed, so only what follows it stays in Args().
    if (s.size() == 2) {  // "--" ends the flags
      args.erase(args.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  // "---x" yields the name "-x" and "-=x" yields "=x", and both are rejected; the argument is not
  // consumed.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    Fail(out, "bad flag syntax: " + s);
    *outcome = Outcome::kError;
    return false;
  }
  args.erase(args.begin());
  bool hasValue = false;
  std::string value;
  // The search starts at 1 because name[0] is already known not to be '='. "-cmd=" sets cmd to the
  // empty string.
  if (auto eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    hasValue = true;
  }
  Flag* f = Find(name);
  if (!f) {
    // Help is recognized only when no flag named "help" or "h" was registered.
    if (name == "help" || name == "h") {
      PrintUsage(out);
      *outcome = Outcome::kHelp;
      return false;
    }
    Fail(out, "flag provided but not defined: -" + name);
    *outcome = Outcome::kError;
    return false;
  }
  if (f->kind == Kind::kBool) {
    // A bool never takes the next argument: "-v false" sets true and leaves "false" in Args().
    if (hasValue ? !Set(*f, value) : !Set(*f, "true")) {
      Fail(out, base::Sprintf("invalid boolean value %q for -%s: parse error", value, name));
      *outcome = Outcome::kError;
      return false;
    }
    return true;
  }
  // "-base-url -weird" stores "-weird" as the value.
  if (!hasValue && !args.empty()) {
    // A value flag takes the next argument whatever it looks like.
    value = args.front();
    args.erase(args.begin());
    hasValue = true;
  }
  if (!hasValue) {
    Fail(out, "flag needs an argument: -" + name);
    *outcome = Outcome::kError;
    return false;
  }
  if (!Set(*f, value)) {
    Fail(out, base::Sprintf("invalid value %q for flag -%s: parse error", value, name));
    *outcome = Outcome::kError;
    return false;
  }
  return true;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& argsIn, std::ostream& out) {
  std::vector<std::string> args = argsIn;
  Outcome outcome = Outcome::kOk;
  // Each call consumes one flag, together with its value if it has one.
  while (ParseOne(args, out, &outcome)) {
  }
  // rest_ is replaced on each Parse.
  rest_ = args;
  return outcome;
}

void FlagSet::PrintUsage(std::ostream& out) const {
  out << "Usage of " << program_ << ":\n";
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) {
    // A name registered twice is printed only once.
    bool shadowed = std::any_of(sorted.begin(), sorted.end(), [&](const Flag* g) { return g->name == f->name; });
    if (!shadowed) sorted.push_back(f.get());
  }
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    // Bools show no type word.
    const char* type = f->kind == Kind::kString ? "string" : (f->kind == Kind::kDuration ? "duration" : "");
    if (*type) line += std::string(" ") + type;
    // "  -v" fits in 4 characters, so a one-letter bool keeps its help on the same line; longer
    // heads put it on an indented next line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += base::ReplaceAll(f->usage, "\n", "\n    \t");
    // Zero defaults are omitted: the empty string, false and "0s"; string defaults are quoted.
    bool zero = f->kind == Kind::kString ? f->defText.empty()
                : f->kind == Kind::kBool ? f->defText == "false"
                                         : f->defText == "0s";
    if (!zero) line += f->kind == Kind::kString ? " (default " + base::Quote(f->defText) + ")" : " (default " + f->defText + ")";
    out << line << "\n";
  }
}

}  // namespace brindlecove::cli
