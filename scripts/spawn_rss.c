// Runs argv[2..] with stdin from the file argv[1] and prints the peak resident
// set size of that process alone, in KiB, and its minor page faults from the
// moment the new image is in place (those of the launching child before its
// exec are not the program's). The rusage that wait4 reports also
// covers the children it waited for (the plug-in's own bash, who and last), so
// the figure is read from /proc/<pid>/status (VmHWM) when the process stops at
// its exit under ptrace, before its memory is released. Built static and tiny
// so that the memory it hands to the child before exec hardly counts.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

static long PeakKib(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
  FILE* f = fopen(path, "r");
  if (f == NULL) return -1;
  char line[256];
  long kib = -1;
  while (fgets(line, sizeof line, f) != NULL) {
    if (strncmp(line, "VmHWM:", 6) == 0) sscanf(line + 6, "%ld", &kib);
  }
  fclose(f);
  return kib;
}

// Field 10 of /proc/<pid>/stat; the command name (field 2) may hold blanks,
// so fields are counted from its closing parenthesis.
static long MinorFaults(pid_t pid) {
  char path[64], buf[1024];
  snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
  FILE* f = fopen(path, "r");
  if (f == NULL) return -1;
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = '\0';
  char* p = strrchr(buf, ')');
  long faults = -1;
  if (p != NULL && sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %ld", &faults) != 1) faults = -1;
  return faults;
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(argv[1], O_RDONLY);
    int out = open("/dev/null", O_WRONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    ptrace(PTRACE_TRACEME, 0, NULL, NULL);
    execv(argv[2], argv + 2);  // stops with SIGTRAP once the new image is in place
    _exit(127);
  }
  int status;
  long kib = -1, faults = -1;
  if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return 1;
  long at_exec = MinorFaults(pid);
  ptrace(PTRACE_SETOPTIONS, pid, NULL, (void*)(long)(PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL));
  ptrace(PTRACE_CONT, pid, NULL, NULL);
  while (waitpid(pid, &status, 0) == pid) {
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      kib = PeakKib(pid);
      faults = MinorFaults(pid) - at_exec;
      ptrace(PTRACE_CONT, pid, NULL, NULL);
      continue;
    }
    int sig = WSTOPSIG(status);
    ptrace(PTRACE_CONT, pid, NULL, (void*)(long)(sig == SIGTRAP ? 0 : sig));
  }
  if (kib < 0) return 1;
  printf("%ld %ld\n", kib, faults);
  return 0;
}
