package com.varkol.qelm.gateway;

import com.varkol.qelm.NativeHandle;

/** The default gateway configuration. */
public final class QELMGatewayConfig extends NativeHandle {
    public QELMGatewayConfig() {
        super(new0(), QELMGatewayConfig::free0);
    }

    public static native long new0();

    public static native void free0(long handle);
}
