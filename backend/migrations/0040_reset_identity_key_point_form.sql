-- reset_identity_key accepted any non-empty text as the account's new key; one bad client
-- would leave the account with a key no member can derive from. Only the published form
-- of a P-256 public key is accepted now: standard base64 of 65 bytes beginning 0x04.
-- (The client checks the point lies on the curve before it calls.)

create or replace function public.is_published_p256_key(p_key text)
returns boolean
language plpgsql
immutable
set search_path = public, pg_temp
as $$
declare
    v_bytes bytea;
begin
    -- 65 bytes are 88 characters with one '=' of padding; decode() alone would also take
    -- line breaks and other paddings.
    if p_key is null or p_key !~ '^[A-Za-z0-9+/]{86}[AEIMQUYcgkosw048]=$' then
        return false;
    end if;
    v_bytes := decode(p_key, 'base64');
    return length(v_bytes) = 65 and get_byte(v_bytes, 0) = 4;
end;
$$;

-- Makes a new public key the account's only active key and, when asked, revokes the
-- account's other devices. Refusals carry a velm_code the client maps.
create or replace function public.reset_identity_key(p_public_key text, p_device_id text,
                                                     p_revoke_others boolean default true)
returns text
language plpgsql
security definer
set search_path = public, pg_temp
as $$
declare
    v_caller    uuid := auth.uid();
    v_linked_at timestamptz;
    v_signed_in timestamptz;
    v_others    integer;
    v_version   integer;
    v_key_id    uuid := gen_random_uuid();
begin
    if v_caller is null then
        raise exception 'reset_identity_key: not signed in' using errcode = 'insufficient_privilege';
    end if;
    if p_public_key is null or length(p_public_key) = 0 then
        raise exception 'reset_identity_key: a public key is required' using errcode = '22023';
    end if;
    if not public.is_published_p256_key(p_public_key) then
        raise exception 'reset_identity_key: the public key is not the base64 of a 65-byte uncompressed P-256 point'
            using errcode = '22023';
    end if;
    perform pg_advisory_xact_lock(hashtext('identity:' || v_caller::text));

    select d.linked_at into v_linked_at from public.account_devices d
     where d.device_id = p_device_id and d.user_id = v_caller and d.revoked_at is null;
    if not found then
        raise exception 'reset_identity_key: velm_code=unknown_device' using errcode = 'P0001';
    end if;

    select u.last_sign_in_at into v_signed_in from auth.users u where u.id = v_caller;
    if v_signed_in is null or v_signed_in < now() - interval '5 minutes' then
        raise exception 'reset_identity_key: velm_code=recent_reauth_required' using errcode = 'P0001';
    end if;

    select count(*) into v_others from public.account_devices d
     where d.user_id = v_caller and d.device_id <> p_device_id and d.revoked_at is null;
    if v_others > 0 and not coalesce(p_revoke_others, false) then
        raise exception 'reset_identity_key: velm_code=other_devices_linked' using errcode = 'P0001';
    end if;
    -- A device that has only just joined may not push out the devices that were there.
    if v_others > 0 and v_linked_at > now() - interval '24 hours' then
        raise exception 'reset_identity_key: velm_code=bootstrap_too_young' using errcode = 'P0001';
    end if;

    select coalesce(max(k.key_version), 0) into v_version from public.user_public_keys k where k.user_id = v_caller;
    update public.user_public_keys set is_active = false where user_id = v_caller and is_active;
    insert into public.user_public_keys (key_id, user_id, public_key, key_version, algorithm, is_active, key_type)
    values (v_key_id, v_caller, p_public_key, v_version + 1, 'ECDH_P256', true, 'master');

    update public.account_devices set identity_key_id = v_key_id
     where device_id = p_device_id and user_id = v_caller;
    if coalesce(p_revoke_others, false) then
        update public.account_devices set revoked_at = now()
         where user_id = v_caller and device_id <> p_device_id and revoked_at is null;
    end if;
    return v_key_id::text;
end;
$$;

revoke all on function public.is_published_p256_key(text) from public, anon;
grant execute on function public.is_published_p256_key(text) to authenticated;
revoke all on function public.reset_identity_key(text, text, boolean) from public, anon;
grant execute on function public.reset_identity_key(text, text, boolean) to authenticated;
