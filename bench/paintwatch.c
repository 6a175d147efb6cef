// First contentful pixels on the screen, for bench/startup.mjs: the same measure for every program,
// whatever it reports about itself. It finds the program's window by _NET_WM_PID, then reads the
// window's part of the screen (XShm, or XGetImage without it) every few milliseconds until the
// window shows text or a picture: enough sharp edges between neighbouring pixels. A plain fill,
// the theme's background or a soft gradient has none, so a window that is up but not yet painted
// does not count. Prints "paint <CLOCK_MONOTONIC ns>" when it sees them, or ends with 1 at the
// time-out or when the program has gone.
//
//   paintwatch PID [TIMEOUT_MS]
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>

enum {
  kPollNs = 4000000,     // 4 ms between looks
  kMinSide = 200,        // windows smaller than this are helpers (client leaders, tooltips)
  kEdgeStep = 64,        // a channel difference that only an edge of text or a picture has
  kEdgePixels = 40,      // that many edge pixels make the window contentful
};

static int ignore_errors(Display* d, XErrorEvent* e) {
  (void)d, (void)e;
  return 0;
}

static long long now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static int window_pid(Display* d, Window w, Atom pid_atom) {
  Atom type;
  int format;
  unsigned long count, left;
  unsigned char* data = NULL;
  int pid = -1;
  if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &left, &data) == Success &&
      data && type == XA_CARDINAL && format == 32 && count == 1) {
    pid = (int)*(unsigned long*)data;
  }
  if (data) XFree(data);
  return pid;
}

// The program's biggest viewable top-level window, as a rectangle of the screen.
static int find_window(Display* d, Window root, Atom pid_atom, int pid, XRectangle* out) {
  Window r, parent, *kids = NULL;
  unsigned n = 0;
  int found = 0;
  long best = 0;
  if (!XQueryTree(d, root, &r, &parent, &kids, &n)) return 0;
  for (unsigned i = 0; i < n; i++) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, kids[i], &a) || a.map_state != IsViewable) continue;
    if (a.width < kMinSide || a.height < kMinSide) continue;
    if (window_pid(d, kids[i], pid_atom) != pid) continue;
    long area = (long)a.width * a.height;
    if (area <= best) continue;
    best = area;
    found = 1;
    // Clipped to the screen: only what is on it counts.
    int x0 = a.x < 0 ? 0 : a.x, y0 = a.y < 0 ? 0 : a.y;
    int x1 = a.x + a.width, y1 = a.y + a.height;
    int sw = DisplayWidth(d, DefaultScreen(d)), sh = DisplayHeight(d, DefaultScreen(d));
    if (x1 > sw) x1 = sw;
    if (y1 > sh) y1 = sh;
    out->x = (short)x0, out->y = (short)y0;
    out->width = (unsigned short)(x1 > x0 ? x1 - x0 : 0), out->height = (unsigned short)(y1 > y0 ? y1 - y0 : 0);
  }
  if (kids) XFree(kids);
  return found && out->width > 1 && out->height > 1;
}

static int channel_step(unsigned long a, unsigned long b) {
  int best = 0;
  for (int shift = 0; shift < 24; shift += 8) {
    int d = (int)((a >> shift) & 0xff) - (int)((b >> shift) & 0xff);
    if (d < 0) d = -d;
    if (d > best) best = d;
  }
  return best;
}

static unsigned long pixel_at(XImage* image, int x, int y) {
  if (image->bits_per_pixel == 32) return ((const uint32_t*)(image->data + (long)y * image->bytes_per_line))[x];
  return XGetPixel(image, x, y);
}

// The rectangle of `image` holds text or a picture.
static int contentful(XImage* image, const XRectangle* r) {
  int edges = 0;
  for (int y = r->y; y + 1 < r->y + r->height; y++) {
    for (int x = r->x; x + 1 < r->x + r->width; x++) {
      unsigned long p = pixel_at(image, x, y);
      if (channel_step(p, pixel_at(image, x + 1, y)) >= kEdgeStep ||
          channel_step(p, pixel_at(image, x, y + 1)) >= kEdgeStep) {
        if (++edges >= kEdgePixels) return 1;
      }
    }
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: paintwatch PID [TIMEOUT_MS]\n");
    return 2;
  }
  int pid = atoi(argv[1]);
  long long deadline = now_ns() + (argc > 2 ? atoll(argv[2]) : 60000) * 1000000LL;
  Display* d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "paintwatch: no display\n");
    return 2;
  }
  XSetErrorHandler(ignore_errors);
  int screen = DefaultScreen(d);
  Window root = RootWindow(d, screen);
  Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  int sw = DisplayWidth(d, screen), sh = DisplayHeight(d, screen);

  XShmSegmentInfo shm = {0};
  XImage* shared = NULL;
  if (XShmQueryExtension(d)) {
    shared = XShmCreateImage(d, DefaultVisual(d, screen), (unsigned)DefaultDepth(d, screen), ZPixmap, NULL, &shm,
                             (unsigned)sw, (unsigned)sh);
    if (shared) {
      shm.shmid = shmget(IPC_PRIVATE, (size_t)shared->bytes_per_line * shared->height, IPC_CREAT | 0600);
      shm.shmaddr = shared->data = shm.shmid >= 0 ? shmat(shm.shmid, NULL, 0) : (char*)-1;
      shm.readOnly = False;
      if (shm.shmaddr == (char*)-1 || !XShmAttach(d, &shm)) {
        if (shm.shmid >= 0) shmctl(shm.shmid, IPC_RMID, NULL);
        XDestroyImage(shared);
        shared = NULL;
      } else {
        XSync(d, False);
        shmctl(shm.shmid, IPC_RMID, NULL);  // gone with the last detach, whatever ends this
      }
    }
  }

  int status = 1;
  while (now_ns() < deadline) {
    if (kill(pid, 0) != 0 && errno == ESRCH) break;
    XRectangle rect;
    if (find_window(d, root, pid_atom, pid, &rect)) {
      int hit = 0;
      long long seen = 0;
      if (shared) {
        // The whole screen: XShm reads the image's full size from the origin given.
        if (XShmGetImage(d, root, shared, 0, 0, AllPlanes)) {
          seen = now_ns();
          hit = contentful(shared, &rect);
        }
      } else {
        XImage* image = XGetImage(d, root, rect.x, rect.y, rect.width, rect.height, AllPlanes, ZPixmap);
        if (image) {
          seen = now_ns();
          XRectangle all = {0, 0, rect.width, rect.height};
          hit = contentful(image, &all);
          XDestroyImage(image);
        }
      }
      if (hit) {
        printf("paint %lld\n", seen);
        fflush(stdout);
        status = 0;
        break;
      }
    }
    struct timespec pause = {0, kPollNs};
    nanosleep(&pause, NULL);
  }
  if (shared) {
    XShmDetach(d, &shm);
    XDestroyImage(shared);
    shmdt(shm.shmaddr);
  }
  XCloseDisplay(d);
  return status;
}
