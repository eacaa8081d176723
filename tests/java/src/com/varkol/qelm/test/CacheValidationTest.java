package com.varkol.qelm.test;

import static com.varkol.qelm.test.Support.assertThrowsMessage;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertTrue;

import com.varkol.qelm.cache.QELMCacheConfig;
import com.varkol.qelm.cache.QELMCacheModule;
import com.varkol.qelm.cache.QELMCacheStats;
import com.varkol.qelm.validation.QELMValidationModule;
import com.varkol.qelm.validation.QELMValidationResult;
import com.varkol.qelm.validation.QELMValidatorBuilder;
import org.junit.Test;

/** The cache module that opens no backend, and the two ready-made validations. */
public class CacheValidationTest {
    @Test
    public void cacheModuleOnADeadRedisUrlAnswersAtOnce() {
        try (QELMCacheConfig config = new QELMCacheConfig()) {
            config.setBackendType(1);
            config.setRedisUrl("redis://127.0.0.1:1");
            config.setDefaultTtlSecs(-1);
            config.setEnabled(true);
            long start = System.nanoTime();
            try (QELMCacheModule module = new QELMCacheModule(config)) {
                assertNull(module.get("key"));
                assertFalse(module.exists("key"));
                assertThrowsMessage(UnsupportedOperationException.class, null, () -> module.set("key", "value"));
                assertThrowsMessage(UnsupportedOperationException.class, null, () -> module.delete("key"));
                try (QELMCacheStats stats = module.getStats()) {
                    assertEquals(0, stats.getHits());
                    assertEquals(0, stats.getMisses());
                }
            }
            long millis = (System.nanoTime() - start) / 1_000_000;
            // Trying the URL would take its retries, about 13 s.
            assertTrue("took " + millis + " ms", millis < 5000);
        }
    }

    @Test
    public void cacheModuleKeepsItsOwnCopyOfTheConfiguration() {
        long config = QELMCacheConfig.new0();
        long module = QELMCacheModule.new0(config);
        QELMCacheConfig.free0(config);
        long stats = QELMCacheModule.getStats(module);
        assertEquals(0, QELMCacheStats.getHits(stats));
        QELMCacheStats.free0(stats);
        QELMCacheModule.free0(module);
    }

    private static boolean email(String value) {
        try (QELMValidationResult r = QELMValidationModule.validateEmail(value)) {
            return r.isValid();
        }
    }

    private static boolean username(String value) {
        try (QELMValidationResult r = QELMValidationModule.validateUsername(value)) {
            return r.isValid();
        }
    }

    @Test
    public void emailValidationStopsAt255Bytes() {
        String domain = "@example.com";
        assertEquals(20, "someone1@example.com".length());
        assertTrue(email("someone1@example.com"));
        assertTrue(email("a".repeat(255 - domain.length()) + domain));
        assertFalse(email("a".repeat(256 - domain.length()) + domain));
        assertFalse(email("not-an-address"));
        assertFalse(email(""));
    }

    @Test
    public void usernameValidation() {
        Object[][] cases = {
            {"ab", false}, {"abcd12", true}, {"abcd_12", false}, {"abc", true},
            {"a".repeat(32), true}, {"a".repeat(33), false}, {"", false},
        };
        for (Object[] c : cases) {
            assertEquals((String) c[0], c[1], username((String) c[0]));
        }
    }

    @Test
    public void validatorBuilderBuildConsumesTheBuilder() {
        long builder = QELMValidatorBuilder.new0("email");
        assertNotEquals(0, builder);
        long validator = QELMValidatorBuilder.build(builder);
        assertNotEquals(0, validator);
        assertThrowsMessage(IllegalArgumentException.class, "invalid QELMValidatorBuilder handle",
                () -> QELMValidatorBuilder.build(builder));
        assertThrowsMessage(IllegalArgumentException.class, "invalid QELMValidatorBuilder handle",
                () -> QELMValidatorBuilder.build(validator));
        QELMValidatorBuilder.free0(validator);
        QELMValidatorBuilder.free0(validator);
        QELMValidatorBuilder.free0(builder);

        QELMValidatorBuilder unbuilt = new QELMValidatorBuilder("\ud83d\ude00");
        unbuilt.close();
        try (QELMValidatorBuilder built = new QELMValidatorBuilder("name").build()) {
            assertNotEquals(0, built.handle());
        }
    }
}
