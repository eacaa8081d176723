package com.varkol.qelm.gateway;

import com.varkol.qelm.NativeHandle;

/** A gateway built from the default gateway configuration. */
public final class QELMGateway extends NativeHandle {
    public QELMGateway() {
        super(new0(), QELMGateway::free0);
    }

    public static native long new0();

    public static native void free0(long handle);
}
