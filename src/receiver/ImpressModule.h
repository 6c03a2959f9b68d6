#pragma once
// The plain C interface between the receiver and the Impress server module,
// pointhop-impress.so. The module is loaded on first use with dlopen, so that
// a receiver that never presents with LibreOffice never maps the office's
// libraries; a C interface keeps the two sides free of each other's C++
// runtime details (the module links no receiver code).

#include <stddef.h>
#include <stdint.h>

extern "C" {

// Raised by every incompatible change of this interface.
#define POINTHOP_IMPRESS_INTERFACE 1

// The operations behind the presentation program's members. Each acts on the
// presentation that the presenter works on at the time of the call.
enum PointhopImpressOperation {
  pointhop_impress_application = 0,          // connects, starting the office when needed
  pointhop_impress_active_presentation = 1,  // fails without a presentation
  pointhop_impress_slide_count = 2,          // result: the number of slides
  pointhop_impress_run = 3,                  // starts the show, waits until it runs
  pointhop_impress_show_window = 4,          // fails when no show runs
  pointhop_impress_next = 5,
  pointhop_impress_previous = 6,
  pointhop_impress_first = 7,
  pointhop_impress_last = 8,
  pointhop_impress_exit = 9,
  pointhop_impress_slide_index = 10,  // result: the slide shown, from 1
};

// Called on one of the office connection's threads when the running show has
// moved to another slide, whoever moved it. It must return quickly and must
// not call back into the module.
typedef void (*PointhopImpressMoved)(void* context);

struct PointhopImpressSettings {
  // The office's connection pipe, the office program, extra arguments for a
  // started office (null-terminated, may be null) and how long a started
  // office may take to accept, in milliseconds.
  const char* pipe_name;
  const char* office_program;
  const char* const* office_arguments;
  int start_timeout_ms;
};

struct PointhopImpressServer {
  unsigned interface_version;
  // Takes effect at the next connection; the strings are copied.
  void (*configure)(const struct PointhopImpressSettings* settings);
  // Returns 0 and sets *result (when not null) on success; otherwise returns
  // -1 and writes a description of the failure, truncated and terminated,
  // into error. Calls come from one thread at a time.
  int (*invoke)(int operation, int32_t* result, char* error, size_t error_size);
  // Replaces the moved callback; null stops the calls. Returns once no call
  // of the previous callback is running.
  void (*set_moved)(PointhopImpressMoved moved, void* context);
  // Drops the connection to the office; the next invoke connects again.
  void (*disconnect)(void);
};

// The module's single exported symbol.
const struct PointhopImpressServer* pointhop_impress_server(void);
typedef const struct PointhopImpressServer* (*PointhopImpressEntry)(void);
#define POINTHOP_IMPRESS_ENTRY "pointhop_impress_server"
}
