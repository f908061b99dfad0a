// Drives a Ledger from commands on standard input, one per line, and prints
// every result with doubles in hexadecimal so that the tests can compare
// them bit for bit with a reference model.
//
//   ledger W                              a fresh ledger of width W
//   apply OP TRACK EVENT FLAGS N x1..xN   OP is + > < ~ (NoOp) or a name
//   cond TRACK EVENT FLAGS N y1..yN M x1..xM
//   record EVENT TRACK N x1..xN
//   value TRACK
//   take                                  cashflows, then choices
//   print                                 print_cashflows to standard output
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "core/ledger/ledger.hpp"

using namespace morvik;

namespace {

ValueVector read_vector(std::istream& in) {
  std::size_t n = 0;
  in >> n;
  ValueVector v = ValueVector::uninitialized(n);
  for (std::size_t k = 0; k < n; ++k) {
    std::string s;
    in >> s;
    v[k] = std::strtod(s.c_str(), nullptr);
  }
  return v;
}

void print_vector(const double* p, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) std::printf(" %a", p[k]);
}

void print_error(const Error& e) {
  std::string text = e.render();
  std::string escaped;
  for (char c : text) escaped += (c == '\n') ? std::string("\\n") : std::string(1, c);
  std::printf("error %s\n", escaped.c_str());
}

}  // namespace

int main() {
  Ledger ledger(1);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "ledger") {
      std::size_t w = 1;
      in >> w;
      ledger = Ledger(w);
    } else if (cmd == "apply") {
      std::string op_text;
      std::uint64_t track = 0, event = 0;
      Flags flags = 0;
      in >> op_text >> track >> event >> flags;
      ValueVector x = read_vector(in);
      Op op{decode_op(op_text == "~" ? std::nullopt : std::optional<std::string_view>(op_text)), {}};
      if (op.kind == OpKind::Named) op.name = op_text;
      auto r = ledger.apply_event(op, track, std::move(x), event, flags);
      if (r) std::printf("ok\n"); else print_error(r.error());
    } else if (cmd == "cond") {
      std::uint64_t track = 0, event = 0;
      Flags flags = 0;
      in >> track >> event >> flags;
      ValueVector y = read_vector(in);
      ValueVector x = read_vector(in);
      auto r = ledger.apply_condition(y, track, std::move(x), event, flags);
      if (r) std::printf("ok\n"); else print_error(r.error());
    } else if (cmd == "record") {
      std::uint64_t track = 0, event = 0;
      in >> event >> track;
      auto r = ledger.record_cashflow(event, track, read_vector(in));
      if (r) std::printf("ok\n"); else print_error(r.error());
    } else if (cmd == "value") {
      std::uint64_t track = 0;
      in >> track;
      auto r = ledger.track_value(track);
      if (!r) {
        print_error(r.error());
      } else {
        std::printf("value");
        print_vector((*r)->data(), (*r)->size());
        std::printf("\n");
      }
    } else if (cmd == "take") {
      for (const TrackCashflows& t : ledger.take_cashflows()) {
        for (const CashflowRecord& rec : t.records) {
          std::printf("cashflow %llu %llu", static_cast<unsigned long long>(t.track),
                      static_cast<unsigned long long>(rec.event));
          print_vector(rec.amount.data(), rec.amount.size());
          std::printf("\n");
        }
      }
      for (const EventChoices& e : ledger.take_choices()) {
        for (const ChoiceRecord& c : e.tracks) {
          std::printf("choice %llu %llu", static_cast<unsigned long long>(e.event),
                      static_cast<unsigned long long>(c.track));
          for (std::size_t k = 0; k < c.choice.size(); ++k) std::printf(" %llu", static_cast<unsigned long long>(c.choice[k]));
          std::printf("\n");
        }
      }
      std::printf("end\n");
    } else if (cmd == "print") {
      ledger.print_cashflows(stdout);
      std::printf("end\n");
    }
    std::fflush(stdout);
  }
  return 0;
}
