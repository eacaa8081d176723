package com.varkol.qelm.grpc;

import com.varkol.qelm.NativeHandle;

/** Not available from Java: the constructor throws UnsupportedOperationException. */
public final class QELMGrpcServer extends NativeHandle {
    public QELMGrpcServer() {
        super(available(new0(), QELMGrpcServer.class), QELMGrpcServer::free0);
    }

    public static native long new0();

    public static native void free0(long handle);
}
