package com.varkol.qelm.test;

import static com.varkol.qelm.test.Support.assertThrowsMessage;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertNull;

import com.varkol.qelm.NativeHandle;
import com.varkol.qelm.QELMAppBuilder;
import com.varkol.qelm.QELMAppRuntime;
import com.varkol.qelm.QELMConfig;
import com.varkol.qelm.QELMError;
import com.varkol.qelm.auth.QELMAuthConfig;
import com.varkol.qelm.auth.QELMAuthModule;
import com.varkol.qelm.auth.QELMJWTManager;
import com.varkol.qelm.cache.QELMCacheConfig;
import com.varkol.qelm.cache.QELMCacheModule;
import com.varkol.qelm.cache.QELMCacheStats;
import com.varkol.qelm.config.QELMConfigManager;
import com.varkol.qelm.device.QELMDeviceControlModule;
import com.varkol.qelm.grpc.QELMGrpcClient;
import com.varkol.qelm.grpc.QELMGrpcServer;
import com.varkol.qelm.modulerpc.QELMModuleRPC;
import com.varkol.qelm.observability.QELMObservabilityModule;
import com.varkol.qelm.protocol.QELMProtocolManager;
import com.varkol.qelm.queue.QELMQueueConfig;
import com.varkol.qelm.queue.QELMQueueModule;
import com.varkol.qelm.servicemesh.QELMServiceMesh;
import com.varkol.qelm.validation.QELMValidationModule;
import com.varkol.qelm.validation.QELMValidationResult;
import com.varkol.qelm.validation.QELMValidatorBuilder;
import com.varkol.qelm.ws.QELMWSClient;
import com.varkol.qelm.ws.QELMWSServer;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.util.function.LongConsumer;
import org.junit.Test;

/** Null, dead and foreign handles; unreadable string arguments; the stubs. */
public class HandlesTest {
    private static void npe(String type, Runnable call) {
        assertThrowsMessage(NullPointerException.class, type + " pointer is null", call);
    }

    private static void invalid(String type, Runnable call) {
        assertThrowsMessage(IllegalArgumentException.class, "invalid " + type + " handle", call);
    }

    @Test
    public void nullHandlesNameTheirTypeBeforeAnyArgumentIsRead() {
        npe("QELMConfig", () -> QELMConfig.get(0, "key"));
        npe("QELMConfig", () -> QELMConfig.get(0, null));
        npe("QELMAuthConfig", () -> QELMAuthModule.new0(0));
        npe("QELMAppBuilder", () -> QELMAppBuilder.withConfig(0, null));
        npe("QELMAppBuilder", () -> QELMAppBuilder.build(0));
        npe("QELMAppRuntime", () -> QELMAppRuntime.isRunning(0));
        npe("QELMAppRuntime", () -> QELMAppRuntime.shutdown(0));
        npe("QELMError", () -> QELMError.getMessage(0));
        npe("QELMJWTManager", () -> QELMJWTManager.generateToken(0, "user"));
        npe("QELMJWTManager", () -> QELMJWTManager.validateToken(0, "token"));
        npe("QELMCacheConfig", () -> QELMCacheConfig.setBackendType(0, 1));
        npe("QELMCacheConfig", () -> QELMCacheConfig.setRedisUrl(0, null));
        npe("QELMCacheConfig", () -> QELMCacheModule.new0(0));
        npe("QELMCacheModule", () -> QELMCacheModule.set(0, null, null));
        npe("QELMCacheModule", () -> QELMCacheModule.getStats(0));
        npe("QELMCacheStats", () -> QELMCacheStats.getMisses(0));
        npe("QELMDeviceControlConfig", () -> QELMDeviceControlModule.new0(0));
        npe("QELMObservabilityConfig", () -> QELMObservabilityModule.new0(0));
        npe("QELMQueueConfig", () -> QELMQueueModule.new0(0));
        npe("QELMServiceMeshConfig", () -> QELMServiceMesh.new0(0));
        npe("QELMValidationResult", () -> QELMValidationResult.isValid(0));
        npe("QELMValidatorBuilder", () -> QELMValidatorBuilder.build(0));
    }

    @Test
    public void freeOfZeroDoesNothingInEveryClass() throws Exception {
        for (Class<?> c : Support.nativeClasses()) {
            for (Method m : c.getDeclaredMethods()) {
                if (m.getName().equals("free0") && Modifier.isNative(m.getModifiers())) {
                    m.invoke(null, 0L);
                }
            }
        }
    }

    @Test
    public void freedHandlesAreRefusedAndFreeAgainDoesNothing() {
        long config = QELMConfig.new0();
        assertNull(QELMConfig.get(config, "key"));
        QELMConfig.free0(config);
        QELMConfig.free0(config);
        invalid("QELMConfig", () -> QELMConfig.get(config, "key"));
        // A new object in the freed slot does not revive the old value.
        long next = QELMConfig.new0();
        assertNotEquals(config, next);
        invalid("QELMConfig", () -> QELMConfig.get(config, "key"));
        assertNull(QELMConfig.get(next, "key"));
        QELMConfig.free0(next);
    }

    /** Closes {@code object} twice; its old handle must then be refused by {@code call}. */
    private static void closeFrees(NativeHandle object, String type, LongConsumer call) {
        long old = object.handle();
        assertNotEquals(0, old);
        object.close();
        assertEquals(0, object.handle());
        object.close();
        invalid(type, () -> call.accept(old));
    }

    @Test
    public void closeFreesTheObjectThroughItsOwnClassAndLeavesZero() {
        closeFrees(new QELMConfig(), "QELMConfig", h -> QELMConfig.get(h, "key"));
        closeFrees(new QELMCacheConfig(), "QELMCacheConfig", h -> QELMCacheConfig.setEnabled(h, true));
        try (QELMCacheConfig config = new QELMCacheConfig(); QELMCacheModule module = new QELMCacheModule(config)) {
            closeFrees(module.getStats(), "QELMCacheStats", QELMCacheStats::getHits);
            closeFrees(new QELMCacheModule(config), "QELMCacheModule", h -> QELMCacheModule.exists(h, "key"));
        }
        closeFrees(new QELMAppBuilder(), "QELMAppBuilder", QELMAppBuilder::build);
        closeFrees(new QELMAppBuilder().build(), "QELMAppRuntime", QELMAppRuntime::isRunning);
        closeFrees(new QELMValidatorBuilder("name"), "QELMValidatorBuilder", QELMValidatorBuilder::build);
        closeFrees(QELMValidationModule.validateEmail("a@example.com"), "QELMValidationResult",
                QELMValidationResult::isValid);
    }

    @Test
    public void handlesOfAnotherClassAreRefusedAndNotFreed() {
        long cacheConfig = QELMCacheConfig.new0();
        long config = QELMConfig.new0();
        long result = QELMValidationModule.nativeValidateEmail("a@example.com");
        try {
            invalid("QELMConfig", () -> QELMConfig.get(cacheConfig, "key"));
            invalid("QELMCacheConfig", () -> QELMCacheConfig.setEnabled(config, false));
            invalid("QELMCacheConfig", () -> QELMCacheModule.new0(config));
            invalid("QELMCacheModule", () -> QELMCacheModule.get(cacheConfig, "key"));
            invalid("QELMValidatorBuilder", () -> QELMValidatorBuilder.build(result));
            invalid("QELMAuthConfig", () -> QELMAuthModule.new0(cacheConfig));
            invalid("QELMJWTManager", () -> QELMJWTManager.validateToken(config, "token"));
            invalid("QELMValidationResult", () -> QELMValidationResult.isValid(0x7fff_0000_1234L));
            // free0 of the wrong class frees nothing.
            QELMConfig.free0(cacheConfig);
            QELMAppBuilder.free0(config);
            QELMValidatorBuilder.free0(result);
            QELMCacheConfig.setEnabled(cacheConfig, true);
            assertNull(QELMConfig.get(config, "key"));
            assertEquals(true, QELMValidationResult.isValid(result));
        } finally {
            QELMCacheConfig.free0(cacheConfig);
            QELMConfig.free0(config);
            QELMValidationResult.free0(result);
        }
    }

    @Test
    public void absentKeysGiveNull() {
        try (QELMConfig config = new QELMConfig()) {
            for (String key : new String[] {"app.name", "", "\u00e9\ud83d\ude00", "a\u0000b"}) {
                assertNull(config.get(key));
            }
        }
    }

    @Test
    public void unreadableStringsThrowQELMErrorAndLeaveHandlesValid() {
        long config = QELMConfig.new0();
        long cacheConfig = QELMCacheConfig.new0();
        long module = QELMCacheModule.new0(cacheConfig);
        long builder = QELMAppBuilder.new0();
        try {
            assertThrowsMessage(QELMError.class, "Failed to get key", () -> QELMConfig.get(config, null));
            assertThrowsMessage(QELMError.class, "Failed to get redis url",
                    () -> QELMCacheConfig.setRedisUrl(cacheConfig, null));
            assertThrowsMessage(QELMError.class, "Failed to get key", () -> QELMCacheModule.get(module, null));
            assertThrowsMessage(QELMError.class, "Failed to get key", () -> QELMCacheModule.exists(module, null));
            assertThrowsMessage(QELMError.class, "Failed to get key", () -> QELMCacheModule.delete(module, null));
            assertThrowsMessage(QELMError.class, "Failed to get key", () -> QELMCacheModule.set(module, null, "v"));
            assertThrowsMessage(QELMError.class, "Failed to get value", () -> QELMCacheModule.set(module, "k", null));
            assertThrowsMessage(QELMError.class, "Failed to get config path",
                    () -> QELMAppBuilder.withConfig(builder, null));
            assertThrowsMessage(QELMError.class, "Failed to get email value",
                    () -> QELMValidationModule.nativeValidateEmail(null));
            assertThrowsMessage(QELMError.class, "Failed to get username value",
                    () -> QELMValidationModule.nativeValidateUsername(null));
            assertThrowsMessage(QELMError.class, "Failed to get field name", () -> QELMValidatorBuilder.new0(null));
            assertNull(QELMConfig.get(config, "key"));
            assertFalse(QELMCacheModule.exists(module, "key"));
            QELMCacheConfig.setRedisUrl(cacheConfig, "redis://127.0.0.1:6380");
            long extended = QELMAppBuilder.withConfig(builder, "qlm.yaml");
            assertNotEquals(0, extended);
            QELMAppBuilder.free0(extended);
        } finally {
            QELMCacheModule.free0(module);
            QELMCacheConfig.free0(cacheConfig);
            QELMConfig.free0(config);
        }
    }

    @Test
    public void stubConstructorsReturnZeroAndTheirClassesRefuse() {
        assertEquals(0, QELMConfigManager.new0());
        assertEquals(0, QELMGrpcClient.new0());
        assertEquals(0, QELMGrpcServer.new0());
        assertEquals(0, QELMModuleRPC.new0());
        assertEquals(0, QELMProtocolManager.new0());
        assertEquals(0, QELMWSClient.new0());
        assertEquals(0, QELMWSServer.new0());
        try (QELMAuthConfig auth = new QELMAuthConfig(); QELMQueueConfig queue = new QELMQueueConfig()) {
            assertEquals(0, QELMAuthModule.new0(auth.handle()));
            assertEquals(0, QELMQueueModule.new0(queue.handle()));
            assertThrowsMessage(UnsupportedOperationException.class, "QELMAuthModule is not available from Java",
                    () -> new QELMAuthModule(auth));
            assertThrowsMessage(UnsupportedOperationException.class, null, () -> new QELMQueueModule(queue));
            // The configuration handles stay valid.
            assertEquals(0, QELMAuthModule.new0(auth.handle()));
            assertEquals(0, QELMQueueModule.new0(queue.handle()));
        }
        assertThrowsMessage(UnsupportedOperationException.class, null, () -> new QELMConfigManager());
        assertThrowsMessage(UnsupportedOperationException.class, null, () -> new QELMWSServer());
        // free0 of the never-made objects ignores any value.
        QELMGrpcClient.free0(12345);
        QELMProtocolManager.free0(-1);
    }
}
