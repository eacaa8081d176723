package com.varkol.qelm.auth;

import com.varkol.qelm.NativeHandle;

/** The default authentication configuration. */
public final class QELMAuthConfig extends NativeHandle {
    public QELMAuthConfig() {
        super(new0(), QELMAuthConfig::free0);
    }

    public static native long new0();

    public static native void free0(long handle);
}
