// Ctrl-C for the emulated library inside Python: while the interpreter's main thread waits for an
// emulated launch (the operator call has released the GIL), the emulator polls here; a signal
// handler that raises (KeyboardInterrupt for SIGINT) cancels the launch, and the exception is raised
// by the interpreter as soon as the operator returns, from a pending call: the operator's later
// launches are skipped until then (emu::resume_launches). Compiled into the emulated module only.
#include <Python.h>

#include "emu/runtime.h"

namespace {

// The exception raised by a signal handler while waiting, until the pending call raises it. Only
// the main thread handles signals, so only it sets and raises these.
PyObject* g_type = nullptr;
PyObject* g_value = nullptr;
PyObject* g_traceback = nullptr;

int raise_interrupt(void*) {
  PyErr_Restore(g_type, g_value, g_traceback);
  g_type = g_value = g_traceback = nullptr;
  emu::resume_launches();
  return -1;
}

bool poll() noexcept {
  if (!Py_IsInitialized()) return false;
  const PyGILState_STATE gil = PyGILState_Ensure();
  bool cancel = false;
  if (PyErr_CheckSignals() != 0) {
    if (Py_AddPendingCall(&raise_interrupt, nullptr) == 0) {
      PyErr_Fetch(&g_type, &g_value, &g_traceback);
      cancel = true;
    } else {  // no room for the call: the launch goes on, and the interrupt comes after it
      PyErr_Clear();
      PyErr_SetInterrupt();
    }
  }
  PyGILState_Release(gil);
  return cancel;
}

const bool registered = (emu::set_interrupt_poll(&poll), true);

}  // namespace
