package com.varkol.qelm.hooks;

import com.varkol.qelm.NativeHandle;

/** A hook bus with no handlers. */
public final class QELMHookBus extends NativeHandle {
    public QELMHookBus() {
        super(new0(), QELMHookBus::free0);
    }

    public static native long new0();

    public static native void free0(long handle);
}
