package com.varkol.qelm.log;

import com.varkol.qelm.NativeHandle;

/** A logger with the default settings under the current directory; close stops its writer. */
public final class QELMLogger extends NativeHandle {
    public QELMLogger() {
        super(new0(), QELMLogger::free0);
    }

    public static native long new0();

    public static native void free0(long handle);
}
