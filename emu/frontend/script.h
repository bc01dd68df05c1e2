// Scripts: one action per line, "<ms> <action> [args]", times in board
// milliseconds from power-on, non-decreasing; '#' starts a comment.  Each
// action is parsed when the script is loaded and run as a scheduled event.
// The monitor parses the same actions one line at a time and runs each as it
// arrives.
#pragma once
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/sim.h"

namespace emu {

class Board;

// Takes an action's report lines, "frame-text: none" and the like; the
// sink puts "@<ms> " (the board time it is called at) in front.
using Reply = std::function<void(const std::string &)>;

struct Action {
    Cycles at = 0;
    int line = 0;
    std::string name;
    std::function<void(Board &, const Reply &)> run;
};

class Script {
public:
    // Parses the arguments of one action; returns an error message or "".
    using Parser = std::function<std::string(const std::vector<std::string> &args, Board &b, Action &out)>;
    static std::map<std::string, Parser> &actions();  // the table of actions

    // Returns "" or "FILE:LINE: message".
    std::string load(const std::string &text, const std::string &file, Board &b);
    const std::vector<Action> &list() const { return list_; }
    bool ends() const { return !list_.empty(); }
    Cycles end_time() const { return list_.empty() ? 0 : list_.back().at; }
    void schedule(Board &b) const;  // every action as an event

    // Splits a line into words; double-quoted words take C escapes.
    static bool split(const std::string &line, std::vector<std::string> &out, std::string &err);
    // One action from its words, the name first (no time); "" or a message.
    static std::string parse_action(const std::vector<std::string> &words, Board &b, Action &out);
    // A reply that stamps each line with the board time and hands it to out.
    static Reply stamped(Board &b, std::function<void(const std::string &)> out);

private:
    std::vector<Action> list_;
};

}  // namespace emu
