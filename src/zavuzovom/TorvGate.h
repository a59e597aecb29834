// The adapter's gate around the key library. Every adapter call into the library runs inside a
// TorvCallGate (shared); a start, a finalisation and a reset run inside a TorvLifeGate (alone), so
// they wait for the calls in flight, and no call runs on a library that is being torn down or
// started again. A call after a finalisation reaches a stopped library and gets its not-running
// code. A thread that holds the gate already (a start that adds the private domain, a file HMAC
// that reads its attributes) passes the inner gates without taking it again.
#ifndef VELMORA_ZAVUZOVOM_TORV_GATE_H
#define VELMORA_ZAVUZOVOM_TORV_GATE_H

class TorvCallGate {
public:
    TorvCallGate();
    ~TorvCallGate();
    TorvCallGate(const TorvCallGate&) = delete;
    TorvCallGate& operator=(const TorvCallGate&) = delete;

private:
    bool owns_;
};

class TorvLifeGate {
public:
    TorvLifeGate();
    ~TorvLifeGate();
    TorvLifeGate(const TorvLifeGate&) = delete;
    TorvLifeGate& operator=(const TorvLifeGate&) = delete;

private:
    bool owns_;
};

// Tests only: called by every call that passed the gate (inside it), so a test can hold a call in
// flight. Null: none.
void SetTorvCallGateSeam(void (*seam)());

#endif  // VELMORA_ZAVUZOVOM_TORV_GATE_H
